// The help page's answers are messages whose `code` parts are drawn as code and **bold**
// parts in bold.

export interface Segment {
  text: string
  bold?: boolean
  code?: boolean
}

/** The parts of a message, in order; a mark without its closing half stays text. */
export function segmentsOf(text: string): Segment[] {
  return text
    .split(/(`[^`]+`|\*\*[^*]+\*\*)/)
    .filter((part) => part !== '')
    .map((part) => {
      if (/^`[^`]+`$/.test(part)) return { text: part.slice(1, -1), code: true }
      if (/^\*\*[^*]+\*\*$/.test(part)) return { text: part.slice(2, -2), bold: true }
      return { text: part }
    })
}

export interface MessageTree {
  [key: string]: string | MessageTree
}

/** The eleven namespaces, in catalogue order. */
export interface Catalogue {
  settings: MessageTree
  tabs: MessageTree
  hotword: MessageTree
  dictionary: MessageTree
  stats: MessageTree
  widget: MessageTree
  account: MessageTree
  transcribe: MessageTree
  ai: MessageTree
  success: MessageTree
  errors: MessageTree
}

// The rules of the account page: which inputs allow a request, what the page shows of the
// program's user record, and which failures mean the sign-in is gone.

/** The user record the program answers: `UserStatus`. */
export interface UserStatus {
  email: string
  userId: string
  isLoggedIn: boolean
  isOffline: boolean
  /** The installation has no account service: there is nobody to sign in, only its local user. */
  isLocal: boolean
}

export function emptyUser(): UserStatus {
  return { email: '', userId: '', isLoggedIn: false, isOffline: false, isLocal: false }
}

/** A user record from an answer; fields of the wrong type read as those of the empty view. */
export function readUserStatus(value: unknown): UserStatus {
  const record = typeof value === 'object' && value !== null ? (value as Record<string, unknown>) : {}
  return {
    email: typeof record.email === 'string' ? record.email : '',
    userId: typeof record.userId === 'string' ? record.userId : '',
    isLoggedIn: record.isLoggedIn === true,
    isOffline: record.isOffline === true,
    isLocal: record.isLocal === true,
  }
}

// The whole field as typed: white space anywhere makes it invalid.
const EMAIL_PATTERN = /^[^\s@]+@[^\s@]+\.[^\s@]+$/

export function isValidEmail(email: string): boolean {
  return EMAIL_PATTERN.test(email)
}

export const CODE_LENGTH = 6

/** Only the length of the trimmed code is checked; the code is sent as typed. */
export function canLogin(email: string, code: string): boolean {
  return isValidEmail(email) && code.trim().length === CODE_LENGTH
}

/** Seconds before another code may be requested. */
export const RESEND_SECONDS = 60

// 1105: no token, or the server refused it (the program removed it); 120003: the server
// says the token is no longer valid. After either the signed-in card would be a lie.
const SIGNED_OUT_CODES: ReadonlySet<number> = new Set([1105, 120003])

export function isSignedOutFailure(error: unknown): boolean {
  if (typeof error !== 'object' || error === null) return false
  const code = (error as { code?: unknown }).code
  return typeof code === 'number' && SIGNED_OUT_CODES.has(code)
}

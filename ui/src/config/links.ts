// The product's addresses outside the program. Placeholders until the project names its own.

/** The product's web site. */
export const WEBSITE_URL = 'https://example.org/'

/** The page of the product's source-code repository. */
export const REPOSITORY_URL = 'https://example.org/quorin/source'

/** The help centre's page of frequent questions. */
export const HELP_CENTRE_URL = 'https://example.org/help/faq'

/** The feedback group's QR code on an outside image host. */
export const FEEDBACK_QR_IMAGE_URL = 'https://example.org/images/feedback-group-qr.png'

/** The support e-mail address. */
export const SUPPORT_EMAIL = 'support@example.org'

/** The QR image asked for on `date` (YYYY-MM-DD): a new day asks the host afresh. */
export function feedbackQrImage(date: string): string {
  return `${FEEDBACK_QR_IMAGE_URL}?d=${encodeURIComponent(date)}`
}

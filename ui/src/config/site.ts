import { WEBSITE_URL } from './links'

/**
 * The product's web site without its closing slash, as the share text, the share card and the
 * AI guide links put it in front of their paths; "" when the build names no web site.
 */
export const PRODUCT_SITE = WEBSITE_URL.replace(/\/+$/, '')

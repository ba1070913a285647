/**
 * The product's web site, in the share text, the share card and the AI guide links. A
 * placeholder that never resolves until Quorin has a site of its own.
 */
export const PRODUCT_SITE = 'https://quorin.invalid'

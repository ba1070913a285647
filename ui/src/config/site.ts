/** The product's web site: the share text ends with it. */
export const PRODUCT_SITE = 'https://quorin.app'

// Hosts the page links to (build-time settings, see vite.config.js).
export const SITE_ORIGIN = import.meta.env.VITE_PT_SITE_ORIGIN || 'https://plumtrax.ai';
export const TELEGRAM_PREFIX = import.meta.env.VITE_PT_TELEGRAM_PREFIX || 'https://t.me/';

export function siteUrl(path) {
  return SITE_ORIGIN.replace(/\/+$/, '') + path;
}
// The service's web origin, where the user's dashboard lives.
export const APP_ORIGIN = import.meta.env.VITE_PT_APP_ORIGIN || 'https://app.plumtrax.ai';

// The web fonts (Instrument Sans and Krona One, shown with font-display swap): the font
// service's style sheet and the host its font files come from (build-time settings).
export const WEB_FONTS_STYLESHEET = `${import.meta.env.VITE_PT_FONT_ORIGIN || 'https://fonts.googleapis.com'}`
  + '/css2?family=Instrument+Sans:wght@400;500;600;700&family=Krona+One&display=swap';
export const WEB_FONTS_FILE_ORIGIN = import.meta.env.VITE_PT_FONT_FILES_ORIGIN || 'https://fonts.gstatic.com';

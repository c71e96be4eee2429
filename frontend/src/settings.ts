// Build settings: the service's web site and the support chat, from
// VITE_SITE_URL and VITE_SUPPORT_URL at build time.
const site = (import.meta.env.VITE_SITE_URL as string | undefined) || 'https://www.morvanex.example/';
const siteBase = site.endsWith('/') ? site : `${site}/`;

export const supportURL =
  (import.meta.env.VITE_SUPPORT_URL as string | undefined) || 'https://chat.morvanex.example/support';

// A page of the web site by its route, e.g. sitePage('software_download').
export function sitePage(route: string): string {
  return `${siteBase}#/${route}`;
}

// The bare host name, without a scheme.
export const siteHost = new URL(siteBase).host;

// The browser's language, which decides the page's language until a setting
// says otherwise; Chinese when the browser names none. Kept apart from the
// page and the frame, which both ask for it.
export function systemLanguage(): string {
  return typeof navigator === 'undefined' ? 'zh' : navigator.language || 'zh';
}

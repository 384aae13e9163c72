// The shapes of the text tables, apart from the index that merges them, so
// that each section can name them without importing the index back.
export type Language = 'zh' | 'en';
export type TextTable = Record<string, string>;
export interface TextSection {
  zh: TextTable;
  en: TextTable;
}

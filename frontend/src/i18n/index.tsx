// The page's texts in Chinese, with an English table. Texts that the native
// side answers (errors, refusals) are shown as they come and never translated.
import { createContext } from 'preact';
import type { ComponentChildren } from 'preact';
import { useContext } from 'preact/hooks';
import { frameTexts } from './frame';
import { gateTexts } from './gate';
import { accountTexts } from './account';
import { settingsTexts } from './settings';
import { flowsTexts } from './flows';
import type { Language, TextSection, TextTable } from './types';

export type { Language, TextSection, TextTable };

const sections: TextSection[] = [frameTexts, gateTexts, flowsTexts, accountTexts, settingsTexts];

function merge(language: Language): TextTable {
  const table: TextTable = {};
  for (const section of sections) Object.assign(table, section[language]);
  return table;
}

const tables: Record<Language, TextTable> = { zh: merge('zh'), en: merge('en') };

// "zh" and "en" as they stand; anything else follows the system's language,
// Chinese only when the system's language is Chinese (as the agent decides).
export function resolveLanguage(setting: string | undefined, systemLanguage: string): Language {
  if (setting === 'zh' || setting === 'en') return setting;
  return systemLanguage.toLowerCase().startsWith('zh') ? 'zh' : 'en';
}

export type Translate = (key: string, values?: Record<string, string | number>) => string;

export function translator(language: Language): Translate {
  const table = tables[language];
  return (key, values) => {
    const text = table[key] ?? tables.zh[key] ?? key;
    if (!values) return text;
    return text.replace(/\{(\w+)\}/g, (whole, name: string) => (name in values ? String(values[name]) : whole));
  };
}

export function textKeys(language: Language): string[] {
  return Object.keys(tables[language]);
}

const LanguageContext = createContext<Language>('zh');

export function LanguageProvider(props: { language: Language; children: ComponentChildren }) {
  return <LanguageContext.Provider value={props.language}>{props.children}</LanguageContext.Provider>;
}

export function useLanguage(): Language {
  return useContext(LanguageContext);
}

export function useT(): Translate {
  return translator(useContext(LanguageContext));
}

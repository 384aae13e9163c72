// The page's texts in Chinese, with an English table. Texts that the native
// side answers (errors, refusals) have a table of their own (native_texts.ts).
import { createContext } from 'preact';
import type { ComponentChildren } from 'preact';
import { useContext, useEffect } from 'preact/hooks';
import { frameTexts } from './frame';
import { gateTexts } from './gate';
import { accountTexts } from './account';
import { settingsTexts } from './settings';
import { flowsTexts } from './flows';
import { serversTexts } from './servers';
import { computeTexts } from './compute';
import { chatTexts } from './chat';
import { workflowTexts } from './workflow';
import { presentNativeText } from './native_texts';
import type { Language, TextSection, TextTable } from './types';

export type { Language, TextSection, TextTable };

const sections: TextSection[] = [
  frameTexts, gateTexts, flowsTexts, accountTexts, settingsTexts, serversTexts, computeTexts, chatTexts, workflowTexts,
];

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

// The document's language, for what reads it (fonts, spelling, screen readers).
export const documentLanguage: Record<Language, string> = { zh: 'zh-CN', en: 'en' };

export function LanguageProvider(props: { language: Language; children: ComponentChildren }) {
  useEffect(() => {
    document.documentElement.lang = documentLanguage[props.language];
  }, [props.language]);
  return <LanguageContext.Provider value={props.language}>{props.children}</LanguageContext.Provider>;
}

export function useLanguage(): Language {
  return useContext(LanguageContext);
}

export function useT(): Translate {
  return translator(useContext(LanguageContext));
}

// Presents a native text (an error or refusal) in the page's language.
export function useNativeText(): (text: string) => string {
  const language = useContext(LanguageContext);
  return (text) => presentNativeText(text, language);
}

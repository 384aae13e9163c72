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
import { figuresTexts } from './figures';
import { figuresStatsTexts } from './figures_stats';
import { figuresEditorTexts } from './figures_editor';
import { knowledgeTexts } from './knowledge';
import { researchTexts } from './research';
import { proposalTexts } from './proposal';
import { educationTexts } from './education';
import { presentNativeText } from './native_texts';
import type { Language, TextSection, TextTable } from './types';

export type { Language, TextSection, TextTable };

const sections: TextSection[] = [
  frameTexts, gateTexts, flowsTexts, accountTexts, settingsTexts, serversTexts, computeTexts, chatTexts, workflowTexts,
  figuresTexts,
  figuresStatsTexts,
  figuresEditorTexts,
  knowledgeTexts,
  researchTexts,
  proposalTexts,
  educationTexts,
];

function merge(language: Language): TextTable {
  const table: TextTable = {};
  for (const section of sections) Object.assign(table, section[language]);
  return table;
}

const tables: Record<Language, TextTable> = { zh: merge('zh'), en: merge('en') };

// The document's language, for what reads it (fonts, spelling, screen readers).
export const documentLanguage: Record<Language, string> = { zh: 'zh-CN', en: 'en' };

// "zh" and "en" as they stand; anything else follows the system's language,
// Chinese only when the system's language is Chinese (as the agent decides).
export function resolveLanguage(setting: string | undefined, systemLanguage: string): Language {
  if (setting === 'zh' || setting === 'en') return setting;
  return systemLanguage.toLowerCase().startsWith('zh') ? 'zh' : 'en';
}

export type Translate = (key: string, values?: Record<string, string | number>) => string;

// A text that counts something may come in plural forms: "<key>_one",
// "<key>_other" and so on, one for each category the language's plural rules
// give. A numeric `count` picks the form; a language without plurals
// (Chinese) keeps one text under the key itself.
const PLURAL_FORM = /_(zero|one|two|few|many|other)$/;
const pluralRules: Record<Language, Intl.PluralRules> = {
  zh: new Intl.PluralRules(documentLanguage.zh),
  en: new Intl.PluralRules(documentLanguage.en),
};

function lookUp(language: Language, key: string, count: unknown): string | undefined {
  const table = tables[language];
  if (typeof count === 'number') {
    const form = table[`${key}_${pluralRules[language].select(count)}`] ?? table[`${key}_other`];
    if (form !== undefined) return form;
  }
  return table[key] ?? table[`${key}_other`];
}

export function translator(language: Language): Translate {
  return (key, values) => {
    const text = lookUp(language, key, values?.count) ?? lookUp('zh', key, values?.count) ?? key;
    if (!values) return text;
    return text.replace(/\{(\w+)\}/g, (whole, name: string) => (name in values ? String(values[name]) : whole));
  };
}

// The keys a table answers, its plural forms under their one key.
export function textKeys(language: Language): string[] {
  return [...new Set(Object.keys(tables[language]).map((key) => key.replace(PLURAL_FORM, '')))];
}

// The plural forms a table holds, by key: ["one", "other"] for "<key>_one"
// and "<key>_other".
export function pluralForms(language: Language): Record<string, string[]> {
  const forms: Record<string, string[]> = {};
  for (const key of Object.keys(tables[language])) {
    const form = PLURAL_FORM.exec(key);
    if (form) (forms[key.slice(0, form.index)] ??= []).push(form[1]!);
  }
  return forms;
}

// The plural categories a language's texts must cover.
export function pluralCategories(language: Language): string[] {
  return [...pluralRules[language].resolvedOptions().pluralCategories];
}

const LanguageContext = createContext<Language>('zh');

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

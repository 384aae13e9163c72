// The figure editor's texts.
import type { TextSection } from './types';

export const figuresEditorTexts: TextSection = {
  zh: {},
  en: {},
};

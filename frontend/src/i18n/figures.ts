import type { TextSection } from './types';

export const figuresTexts: TextSection = {
  zh: {
    'nav.figures': '科研绘图',
    'guide.context.figures': '科研绘图页：绘制生物示意图和分子对接图，用 R 绘制统计图，拼接并精修论文插图。',
    'figures.description': '绘制机制示意图和分子对接图，用 R 绘制统计图，拼接并精修论文插图。',
    'figures.tab.diagram': '生物示意图',
    'figures.tab.molecule': '分子结构与对接图',
    'figures.tab.stats': '统计绘图',
    'figures.tab.editor': '论文拼图与精修',
  },
  en: {
    'nav.figures': 'Research drawing',
    'guide.context.figures': 'Research drawing screen: draw biology diagrams and docking figures, plot statistics with R, and assemble and refine paper figures.',
    'figures.description': 'Draw mechanism diagrams and docking figures, plot statistics with R, and assemble and refine paper figures.',
    'figures.tab.diagram': 'Biology diagrams',
    'figures.tab.molecule': 'Molecules and docking',
    'figures.tab.stats': 'Statistics plots',
    'figures.tab.editor': 'Figure layout and refining',
  },
};

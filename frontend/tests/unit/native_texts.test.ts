// @vitest-environment node
// The English table of native texts against the texts the native side can
// produce: its keys are the exact texts of the C++ sources and of the SSH
// client script, every whole text that can reach the page has its English
// wording, and every composed one a shape.
import { readdirSync, readFileSync, statSync } from 'node:fs';
import { join, relative } from 'node:path';
import { describe, expect, it } from 'vitest';
import { nativeShapesEn, nativeTextsEn, presentNativeText } from '../../src/i18n/native_texts';

const SRC = join(__dirname, '../../../src');

export interface NativeLiteral {
  text: string;
  file: string;
  // Joined to other text at run time (`+`, a format with {}, or a piece that
  // begins or ends with a blank or ends with a colon, which only a text built
  // of pieces does): not a text the page can receive as it stands.
  part: boolean;
}

// The string literals of a C++ source: adjacent literals joined as the
// compiler joins them, comments, character literals and raw strings skipped
// over correctly.
export function cppLiterals(source: string, file = ''): NativeLiteral[] {
  const out: NativeLiteral[] = [];
  let i = 0;
  let lastCode = ''; // the last character of code before the current literal
  const skipSpace = (from: number): number => {
    let at = from;
    for (;;) {
      while (at < source.length && /\s/.test(source[at]!)) at += 1;
      if (source.startsWith('//', at)) at = source.indexOf('\n', at) < 0 ? source.length : source.indexOf('\n', at);
      else if (source.startsWith('/*', at)) at = source.indexOf('*/', at + 2) + 2;
      else return at;
    }
  };
  const readQuoted = (from: number): [string, number] => {
    let text = '';
    let at = from + 1;
    while (at < source.length && source[at] !== '"') {
      if (source[at] === '\\') {
        const next = source[at + 1]!;
        text += next === 'n' ? '\n' : next === 't' ? '\t' : next;
        at += 2;
      } else {
        text += source[at];
        at += 1;
      }
    }
    return [text, at + 1];
  };
  const rawAt = (at: number) => /^(u8|u|U|L)?R"/.exec(source.slice(at, at + 4));
  while (i < source.length) {
    const c = source[i]!;
    if (source.startsWith('//', i) || source.startsWith('/*', i)) {
      i = skipSpace(i);
      continue;
    }
    const raw = /[\w]/.test(source[i - 1] ?? '') ? null : rawAt(i);
    if (raw) {
      const open = source.indexOf('(', i);
      const delimiter = source.slice(i + raw[0].length, open);
      const close = source.indexOf(`)${delimiter}"`, open);
      out.push({ text: source.slice(open + 1, close), file, part: false });
      i = close + delimiter.length + 2;
      lastCode = '"';
      continue;
    }
    if (c === "'") {
      // A character literal, '"' and '\'' included.
      i = source[i + 1] === '\\' ? source.indexOf("'", i + 3) + 1 : i + 3;
      lastCode = "'";
      continue;
    }
    if (c === '"') {
      let text = '';
      let at = i;
      for (;;) {
        const [piece, after] = readQuoted(at);
        text += piece;
        const next = skipSpace(after);
        if (source[next] === '"') at = next;
        else {
          const following = source[next] ?? '';
          const part =
            lastCode === '+' || following === '+' || /\{\}/.test(text) || /^\s|\s$|[:：]$/.test(text);
          out.push({ text, file, part });
          i = after;
          break;
        }
      }
      lastCode = '"';
      continue;
    }
    if (!/\s/.test(c)) lastCode = c;
    i += 1;
  }
  return out;
}

function sources(dir: string): string[] {
  return readdirSync(dir).flatMap((name) => {
    const path = join(dir, name);
    if (statSync(path).isDirectory()) return sources(path);
    return /\.(h|cpp)$/.test(name) ? [path] : [];
  });
}

// The error texts of the SSH client script (and of the relay and the bundle
// copier beside it),
// which the desktop passes on as they stand: the members of its TEXT table
// (RELAY_TEXT); a template's fixed pieces are parts of a composed text.
export function clientTexts(source: string, name = 'TEXT', file = 'client.cjs'): NativeLiteral[] {
  const table = new RegExp(`\\nconst ${name} = \\{\\n([^]*?)\\n\\};`).exec(source)?.[1] ?? '';
  const out: NativeLiteral[] = [];
  for (const [, quoted, template] of table.matchAll(/'([^'\n]*)'|`([^`\n]*)`/g)) {
    if (quoted !== undefined) out.push({ text: quoted, file, part: false });
    else for (const piece of template!.split(/\$\{[^}]*\}/)) out.push({ text: piece, file, part: true });
  }
  // Texts the script composes from its table: the bad member's name after a colon.
  if (/`\$\{TEXT\.invalidRequest\}：/.test(source)) out.push({ text: 'SSH 请求无效：', file: 'client.cjs', part: true });
  return out;
}

const CLIENT = join(__dirname, '../../../resources/ssh/client.cjs');
const RELAY = join(__dirname, '../../../resources/ssh/relay.cjs');
const STAGE = join(__dirname, '../../../resources/ssh/stage-workflows.cjs');
const literals = [
  ...sources(SRC).flatMap((path) => cppLiterals(readFileSync(path, 'utf8'), relative(SRC, path))),
  ...clientTexts(readFileSync(CLIENT, 'utf8')),
  ...clientTexts(readFileSync(RELAY, 'utf8'), 'RELAY_TEXT', 'relay.cjs'),
  ...clientTexts(readFileSync(STAGE, 'utf8'), 'STAGE_TEXT', 'stage-workflows.cjs'),
];
// The string literals of a Python module `file`, as the interpreter reads
// them: adjacent literals joined, comments, docstrings and byte strings
// skipped. A literal is a part of a composed text when it is formatted ("%s",
// "{}"), joined with `+` or `%` where it stands or, for a constant
// (`NAME = "…"`), where the module or one of the `others` (by file) joins the
// constant; or when it begins or ends with a blank, ends with a colon or
// begins with a full-width colon or semicolon.
export function pythonLiterals(source: string, file = '', others: Record<string, string> = {}): NativeLiteral[] {
  const out: NativeLiteral[] = [];
  const quoteAt = (at: number) => /^([rRuUfFbB]{0,2})("""|'''|"|')/.exec(source.slice(at, at + 5));
  const skipSpace = (from: number): number => {
    let at = from;
    for (;;) {
      while (at < source.length && /\s/.test(source[at]!)) at += 1;
      if (source[at] === '#') at = source.indexOf('\n', at) < 0 ? source.length : source.indexOf('\n', at);
      else return at;
    }
  };
  // [text, end, prefix, quote] of the literal opening at `at`.
  const read = (at: number, open: RegExpExecArray): [string, number, string, string] => {
    const [head, prefix, quote] = open as unknown as [string, string, string];
    const raw = /r/i.test(prefix);
    let text = '';
    let i = at + head.length;
    while (i < source.length && !source.startsWith(quote, i)) {
      if (source[i] === '\\' && !raw) {
        const next = source[i + 1]!;
        text += next === 'n' ? '\n' : next === 't' ? '\t' : next;
        i += 2;
      } else {
        text += source[i];
        i += 1;
      }
    }
    return [text, i + quote.length, prefix, quote];
  };
  // A constant joined here, or through its module's name in another module.
  const joinedIn = (text: string, name: string) => new RegExp(`(?<![\\w.])${name}\\s*[+%]|[+%]\\s*${name}\\b`).test(text);
  const module = file.replace(/^.*\//, '').replace(/\.py$/, '');
  const joined = (name: string) =>
    joinedIn(source, name) || Object.values(others).some((text) => joinedIn(text, `${module}\\.${name}`));
  let lastCode = '';
  let i = 0;
  while (i < source.length) {
    const c = source[i]!;
    if (c === '#') {
      i = skipSpace(i);
      continue;
    }
    const open = /[\w]/.test(source[i - 1] ?? '') ? null : quoteAt(i);
    if (!open) {
      if (!/\s/.test(c)) lastCode = c;
      i += 1;
      continue;
    }
    const start = i;
    let [text, after, prefix, quote] = read(i, open);
    let formatted = /f/i.test(prefix);
    let bytes = /b/i.test(prefix);
    for (;;) {
      const next = skipSpace(after);
      const more = quoteAt(next);
      if (!more || quote.length === 3) break;
      const [piece, end, morePrefix] = read(next, more);
      text += piece;
      formatted ||= /f/i.test(morePrefix);
      bytes ||= /b/i.test(morePrefix);
      after = end;
    }
    i = after;
    const previous = lastCode;
    lastCode = '"';
    if (quote.length === 3 || bytes) continue;
    const following = source[skipSpace(after)] ?? '';
    const constant = /^([A-Z][A-Z0-9_]*) =( \()?$/.exec(source.slice(source.lastIndexOf('\n', start - 1) + 1, start).trimEnd());
    const part =
      previous === '+' ||
      previous === '%' ||
      following === '+' ||
      following === '%' ||
      /%[sdr]|\{\}/.test(text) ||
      (formatted && /\{[^}]*\}/.test(text)) ||
      /^\s|\s$|[:：]$|^[：；。]/.test(text) ||
      (constant !== null && joined(constant[1]!));
    out.push({ text, file, part });
  }
  return out;
}

// The workflow runner's texts (its Python modules run on the server and the
// desktop passes their errors, states and progress on).
const RUNNER = join(SRC, 'remote/server');
const runnerSources = Object.fromEntries(
  ['runner', 'scripts'].flatMap((folder) =>
    readdirSync(join(RUNNER, folder))
      .filter((name) => name.endsWith('.py'))
      .map((name) => [`remote/server/${folder}/${name}`, readFileSync(join(RUNNER, folder, name), 'utf8')]),
  ),
);
const runnerLiterals = Object.entries(runnerSources).flatMap(([file, source]) => pythonLiterals(source, file, runnerSources));
const runnerTexts = runnerLiterals.filter((literal) => !literal.part).map((literal) => literal.text);
const nativeTexts = new Set([...literals.filter((literal) => !literal.part).map((literal) => literal.text), ...runnerTexts]);
const HAN = /[\u4e00-\u9fff]/;

// Texts that never reach the page: contents of files the program writes
// (presets, ignore lists, snapshot messages), what is sent to the model or a
// server, markers put into other texts, names given to new things, the
// titles of the system's own dialogs (which the program words in both
// languages itself), start-up failures, which come before any page, and the
// tool servers' answers to the agent, and the words a user's answer is read
// for.
const NOT_ANSWERED_FILES = ['desktop/', 'toolserver/', 'agent/launch/dsh_presets.cpp', 'remote/compute/placement_answer.cpp'];
const NOT_ANSWERED = new Set([
  // The title the knowledge-base service gets for a new session without one.
  '知识库问答',
  'Zelqa 快照',
  '选择文件夹',
  '导出对话',
  '选择(_S)',
  '打开(_O)',
  '保存(_S)',
  '取消(_C)',
  '确定(_O)',
  '是(_Y)',
  '否(_N)',
  '对话',
  '对话记录',
  '[已隐藏凭据]',
  '[已隐藏私钥内容]',
  '[已隐藏含凭据的行]',
  '[日志摘要已截断]',
  '我的分析',
  '未归档项目',
  '未命名项目',
  '页面提交',
  '不思考',
  '低',
  '中',
  '高',
  // The language line of the research model's instructions.
  '用户可见的说明和建议使用中文，专有名词可以保留英文。',
  // The name an answer image's save dialog proposes.
  '文献图片',
  // The proposal material dialog's filter, the guide's proposed file name and
  // the education delete's confirmation dialog.
  '项目书材料',
  'Zelqa 1.0.0 图文新手指南.pdf',
  '确认删除',
  '删除此科研任务及其生成文件？此操作不可撤销。',
  // The drawing's dialog names, saved folders and the text sent to the model.
  'Zelqa 绘图',
  '图片',
  '科研绘图.',
  'Zelqa-绘图-',
  'Zelqa-分子绘图-',
  '当前图与修改记录：\n',
  '\n本次要求：\n',
  // The statistical figures' file dialog names, the prefix of their saved
  // folders and the README written into each saved folder.
  '论文图与拼图项目',
  'Zelqa 统计绘图任务',
  'Zelqa-统计绘图-',
  'Zelqa 统计绘图任务\n' +
    '打开 task.zelqa-stat.json 可恢复输入、参数和结果。\n' +
    '独立复现需要 R 4.4+ 和 ggplot2：在此文件夹运行 Rscript --vanilla reproduce.R。\n' +
    'Windows 可使用完整安装中的 stat-r/bin/x64/Rscript.exe；macOS/Linux 使用已安装的 Rscript。\n' +
    '脚本只按已选字段和参数绘图，不执行差异分析或富集分析。\n' +
    'input.csv/tsv 是原始输入快照；data.txt 是供 plot.R 读取的同一份数据。\n' +
    '运行后输出 preview.png、plot.pdf、plot.svg；result.* 保留本次保存结果，不会被复现脚本覆盖。\n',
]);
// The workflow runner's texts that never reach the page, each with the reason.
const RUNNER_NOT_ANSWERED: Readonly<Record<string, string>> = {
  '已保存真实命令、执行前脚本、日志和发现的产物。复跑验证尚未执行。\n': 'the README written into a result archive',
  '本成果包含实际执行记录。复跑验证尚未执行。原始输入按路径及校验值引用，不会移动或删除。\n':
    'the README written into a result archive',
  'SSH 分析 ': 'the name given to a new result archive',
  '服务器分析': 'the name given to a new result archive',
  '分析任务': 'the name given to a new task',
  '%s 索引': 'the name given to a new index task',
  '工具分析': 'the name given to a new tool task',
  '无法启动命令 %s：%s\n': "a line of a task's own error output, which its log holds",
  '[已隐藏]': 'a marker put in place of a secret inside other texts',
};
// The figure code's failures reach the page through its own table, which
// words each one in the request's language: the English of a Chinese text is
// that of its row (the first row holding it), and the fixed texts come as
// pairs of constants (kNameEnglish, kNameChinese).
export function figureTable(source: string): Map<string, string> {
  const table = new Map<string, string>();
  const rows = /kMessages\{\{([^]*?)\}\};/.exec(source)?.[1] ?? '';
  for (const [, english, chinese] of rows.matchAll(/\{"([^"\\]*)",\s*"([^"\\]*)"\}/g)) {
    if (!table.has(chinese!)) table.set(chinese!, english!);
  }
  const constant = (name: string, language: string) =>
    new RegExp(`\\bk${name}${language} =\\s*"([^"\\\\]*)";`).exec(source)?.[1];
  for (const [, name] of source.matchAll(/\bk(\w+)Chinese =/g)) {
    const english = constant(name!, 'English');
    if (english !== undefined) table.set(constant(name!, 'Chinese')!, english);
  }
  return table;
}
const FIGURE_FILES = 'figures/figure_';
const figureTextsEn = figureTable(readFileSync(join(SRC, 'figures/figure_errors.cpp'), 'utf8'));
// The figure code's Chinese texts without a row of their own: an English page
// gets the table's general English text for them.
const FIGURE_GENERAL = new Set(['请选择原生 .zelqa.json 拼图项目', '项目目录无效', 'SVG 包含不支持的声明或外部实体']);
const figureWorded = (literal: NativeLiteral) =>
  literal.file.startsWith(FIGURE_FILES) && (figureTextsEn.has(literal.text) || FIGURE_GENERAL.has(literal.text));

const answered = (literal: NativeLiteral) =>
  HAN.test(literal.text) &&
  !NOT_ANSWERED.has(literal.text) &&
  !(literal.text in RUNNER_NOT_ANSWERED) &&
  // The ignore list written into a project.
  !literal.text.startsWith('# Zelqa ') &&
  !NOT_ANSWERED_FILES.some((file) => literal.file.startsWith(file)) &&
  // The agent's instructions to the model.
  !/^(你是|字回答|You are )/.test(literal.text);

describe('the English table of native texts', () => {
  // The extractor reads what the compiler would: joined literals, escapes,
  // character literals with quotes, raw strings, and parts of composed texts.
  it('reads C++ literals as the compiler does', () => {
    const source = [
      'auto a = fail("UNAUTHORIZED: " "用户名或密码错误");  // "not this"',
      "char q = '\"'; auto b = \"有\\\"引号\\\"\";",
      '/* "nor this" */ auto c = "登录服务暂不可用（" + std::to_string(s) + "），请稍后重试";',
      'auto d = R"(原样"文本)"; auto e = fmt::format("{} 的任务", x);',
      'std::string out = "提交到 "; constexpr auto k = "内部错误：";',
    ].join('\n');
    expect(cppLiterals(source).map(({ text, part }) => [text, part])).toEqual([
      ['UNAUTHORIZED: 用户名或密码错误', false],
      ['有"引号"', false],
      ['登录服务暂不可用（', true],
      ['），请稍后重试', true],
      ['原样"文本', false],
      ['{} 的任务', true],
      ['提交到 ', true],
      ['内部错误：', true],
    ]);
  });

  // A key the native side no longer produces would never be shown: no stale keys.
  it('is keyed by texts the native side produces', () => {
    expect(nativeTexts.size).toBeGreaterThan(50);
    expect(Object.keys(nativeTextsEn).filter((key) => !nativeTexts.has(key))).toEqual([]);
  });

  // The runner's texts are read as the interpreter reads them, and each
  // literal is a whole text or a piece of a composed one.
  it('reads Python literals as the interpreter does', () => {
    const source = [
      'A = "整句"  # "not this"',
      'B = "前缀："',
      'C = ("连接的"',
      '     "长句")',
      'D = "放在名字后"',
      'def f(name, x):',
      '    """文档 "not this"."""',
      "    fail(name + D); g('%s 的任务' % x, b'字节', r'原\\样')",
      '    return "开头 " + x + "，结尾"',
    ].join('\n');
    expect(pythonLiterals(source, 'm.py').map(({ text, part }) => [text, part])).toEqual([
      ['整句', false],
      ['前缀：', true],
      ['连接的长句', false],
      ['放在名字后', true],
      ['%s 的任务', true],
      ['原\\样', false],
      ['开头 ', true],
      ['，结尾', true],
    ]);
    // A constant another module joins through this module's name.
    expect(pythonLiterals('E = "尾"', 'server/m.py', { 'n.py': 'text = head + m.E' })).toEqual([
      { text: '尾', file: 'server/m.py', part: true },
    ]);
    expect(pythonLiterals('E = "尾"', 'server/m.py', { 'n.py': 'text = head + other.E' })[0]!.part).toBe(false);
  });

  // The runner's exceptions name only texts its modules hold.
  it('keeps its list of runner texts that never reach the page current', () => {
    const held = new Set(runnerLiterals.map((literal) => literal.text));
    expect(Object.keys(RUNNER_NOT_ANSWERED).filter((text) => !held.has(text))).toEqual([]);
  });

  // A text the page can meet has an English wording.
  it('words every native text that can reach the page in English', () => {
    const missing = [...literals, ...runnerLiterals]
      .filter((literal) => !literal.part && answered(literal) && !figureWorded(literal))
      .filter((literal) => !(literal.text in nativeTextsEn) && presentNativeText(literal.text, 'en') === literal.text.replace(/^[A-Z][A-Z0-9_]*: /, ''))
      .map((literal) => `${literal.file}: ${literal.text}`);
    expect([...new Set(missing)]).toEqual([]);
  });

  // The figure table reads as the native side looks it up: the first row
  // holding a Chinese text gives its English, and the fixed texts pair up.
  it('reads the figure failure table as the native side looks it up', () => {
    const source = [
      'constexpr std::string_view kGeneralEnglish =',
      '    "The operation failed.";',
      'constexpr std::string_view kGeneralChinese = "操作未完成";',
      'constexpr std::string_view kCancelled = "FIGURE_CANCELLED";',
      'constexpr std::array<FigureMessage, 3> kMessages{{',
      '    {"Executable SVG content is not supported",',
      '     "图中包含可执行内容"},',
      '    {"Executable SVG attributes are not supported", "图中包含可执行内容"},',
      '    {"The model\'s request size", "所选内容过大"},',
      '}};',
    ].join('\n');
    expect([...figureTable(source)]).toEqual([
      ['图中包含可执行内容', 'Executable SVG content is not supported'],
      ['所选内容过大', "The model's request size"],
      ['操作未完成', 'The operation failed.'],
    ]);
    expect(figureTextsEn.get('SVG 文件内容无效')).toBe('Invalid SVG XML');
    expect(figureTextsEn.get('UNAUTHORIZED: 登录状态已变化，请重新登录后重试')).toBe(
      'UNAUTHORIZED: Your sign-in has changed. Sign in again and retry.',
    );
  });

  // The figure texts said to take the general English text are the figure
  // code's own and have no row.
  it('keeps its list of figure texts worded by the general English text current', () => {
    const held = new Set(literals.filter((literal) => literal.file.startsWith(FIGURE_FILES)).map((literal) => literal.text));
    expect([...FIGURE_GENERAL].filter((text) => !held.has(text) || figureTextsEn.has(text))).toEqual([]);
  });

  // A piece of a composed text (a prefix before a detail, a text around a
  // number) is worded through a shape that holds it.
  it('has a shape for every composed native text', () => {
    const sources = nativeShapesEn.map(({ shape }) => shape.source.replace(/\\(.)/g, '$1'));
    const unshaped = [...literals, ...runnerLiterals]
      .filter((literal) => literal.part && answered(literal))
      .flatMap((literal) => literal.text.split(/\{\}|%[sdr]/).map((piece) => ({ piece: piece.trim(), file: literal.file })))
      .filter(({ piece }) => HAN.test(piece))
      .filter(({ piece }) => !sources.some((source) => source.includes(piece)))
      .map(({ piece, file }) => `${file}: ${piece}`);
    expect([...new Set(unshaped)]).toEqual([]);
  });

  // Composed texts as the native side builds them, and as each language shows them.
  it.each([
    ['dsh 退出，代码 137', 'The agent exited with code 137.', 'dsh 退出，代码 137'],
    ['dsh 退出，代码 -1', 'The agent exited with code -1.', 'dsh 退出，代码 -1'],
    [
      'AUTH_SERVICE_UNAVAILABLE: 登录服务暂不可用（502），请稍后重试或联系管理员',
      'The account service is temporarily unavailable. Please try again later or contact your administrator.',
      '登录服务暂不可用（502），请稍后重试或联系管理员',
    ],
    ['无法连接服务器（ECONNREFUSED）', 'The server cannot be reached.', '无法连接服务器'],
    ['无法连接服务器（EHOSTUNREACH）', 'The server cannot be reached.', '无法连接服务器'],
    ['SSH 操作超时（30 秒）', 'The SSH operation timed out after 30 seconds.', 'SSH 操作超时（30 秒）'],
    ['SSH 请求无效：hostKey', 'The SSH request is not valid: hostKey.', 'SSH 请求无效：hostKey'],
    ['内部错误：bad_alloc', 'Internal error: bad_alloc', '内部错误：bad_alloc'],
    [
      '提交到 gpu-1 的任务 "t-9" 未获确认，请在该服务器刷新核对，禁止自动重复提交：SSH 连接中断',
      'The task "t-9" submitted to gpu-1 was not confirmed. Refresh and check on that server; it will not be submitted again automatically: The SSH connection broke off.',
      '提交到 gpu-1 的任务 "t-9" 未获确认，请在该服务器刷新核对，禁止自动重复提交：SSH 连接中断',
    ],
    ['找不到自带的 Node 运行时：/opt/z/node', 'The bundled Node runtime cannot be found: /opt/z/node', '找不到自带的 Node 运行时：/opt/z/node'],
    [
      '传输 0f8f 未完成：目标位置已有内容不同的文件，未覆盖：a/b.txt。已保留进度，可在数据传输记录中重试；原文件未改动',
      'Transfer 0f8f did not finish: A file with other content is already at the destination and was not overwritten: a/b.txt Its progress is kept and it can be retried from the data transfer records; the original files are unchanged.',
      '传输 0f8f 未完成：目标位置已有内容不同的文件，未覆盖：a/b.txt。已保留进度，可在数据传输记录中重试；原文件未改动',
    ],
    // A bracketed code inside the text, or a lower-case one, is the text's own.
    ['dsh 启动超时（60 秒内未就绪）', 'The agent did not become ready within 60 seconds.', 'dsh 启动超时（60 秒内未就绪）'],
    ['无法连接服务器（econnrefused）', '无法连接服务器（econnrefused）', '无法连接服务器（econnrefused）'],
    // The workflow runner's, a detail that is a runner text of its own presented in turn.
    [
      '环境配置未完成，原有环境保留：salmon安装后检查未通过：缺少：salmon、R 包 DESeq2',
      'The environment setup did not finish; the existing environment is kept: salmon failed its check after installation: Missing: salmon, R package DESeq2',
      '环境配置未完成，原有环境保留：salmon安装后检查未通过：缺少：salmon、R 包 DESeq2',
    ],
    [
      '比对尚不能运行：环境尚未准备完成，请重新配置。请先检查并配置所选步骤。',
      '比对 cannot run yet: The environment is not fully prepared. Set it up again. Check and set up the chosen steps first.',
      '比对尚不能运行：环境尚未准备完成，请重新配置。请先检查并配置所选步骤。',
    ],
    ['质控：缺少必填参数 reads', '质控: required parameter reads is missing.', '质控：缺少必填参数 reads'],
    ['质控：此步骤没有配置项', '质控: this step has no settings.', '质控：此步骤没有配置项'],
    [
      'fastp 未完成（退出码 2）：ERROR: bad FASTQ',
      'fastp did not finish (exit code 2): ERROR: bad FASTQ',
      'fastp 未完成（退出码 2）：ERROR: bad FASTQ',
    ],
    [
      '检测到集群或调度环境，但 Slurm 提交入口不可用（srun, 登录节点主机名）。未在连接节点运行计算。请检查调度命令路径；PBS/SGE/LSF 需使用对应提交方式，不能降级为直接运行。',
      "Signs of a cluster or scheduler were found (srun, login node host name), but Slurm's submission command is not available. Nothing was computed on the connected node. Check the path of the scheduler commands; PBS, SGE and LSF need their own way of submitting and cannot fall back to running directly.",
      '检测到集群或调度环境，但 Slurm 提交入口不可用（srun, 登录节点主机名）。未在连接节点运行计算。请检查调度命令路径；PBS/SGE/LSF 需使用对应提交方式，不能降级为直接运行。',
    ],
    ['无法识别参数：a, b；允许参数：c', 'Unknown parameters: a, b. Allowed parameters: c', '无法识别参数：a, b；允许参数：c'],
    // A check that ran out of time is no missing package.
    [
      '差异分析尚不能运行：检查超时：R 100 秒内未答复这些 R 包是否可用，不代表缺少：DESeq2、edgeR；请在服务器空闲时重新检查。请先检查并配置所选步骤。',
      '差异分析 cannot run yet: The check timed out: R did not say within 100 seconds whether these R packages are available, which does not mean they are missing: DESeq2, edgeR. Check again when the server is less busy. Check and set up the chosen steps first.',
      '差异分析尚不能运行：检查超时：R 100 秒内未答复这些 R 包是否可用，不代表缺少：DESeq2、edgeR；请在服务器空闲时重新检查。请先检查并配置所选步骤。',
    ],
    [
      '检查超时：环境检查 120 秒内未完成，不代表缺少软件；请在服务器空闲时重新检查',
      'The check timed out: the environment check did not finish within 120 seconds, which does not mean software is missing. Check again when the server is less busy.',
      '检查超时：环境检查 120 秒内未完成，不代表缺少软件；请在服务器空闲时重新检查',
    ],
    // Texts joined by "；" (an archive listing whose sources all failed): each
    // piece presented alone, a worded piece that holds "；" kept whole, and
    // the whole in Chinese while any piece has no wording.
    [
      '分析归档暂不可用，请稍后刷新；服务器执行归档暂不可读，请检查连接和任务状态',
      "The analysis archive is unavailable right now. Refresh later. The server's execution archive cannot be read right now. Check the connection and the task's state.",
      '分析归档暂不可用，请稍后刷新；服务器执行归档暂不可读，请检查连接和任务状态',
    ],
    [
      '无法连接服务器（ECONNREFUSED）；UNAUTHORIZED: 用户名或密码错误',
      'The server cannot be reached. The user name or password is not correct.',
      '无法连接服务器；用户名或密码错误',
    ],
    [
      '已保存执行环境标识；依赖包精确版本需核对环境锁定文件；部分 SSH 归档记录暂不可读',
      "The environment's ID is saved; the exact package versions must be checked against the environment's lock file. Some SSH archive records cannot be read right now.",
      '已保存执行环境标识；依赖包精确版本需核对环境锁定文件；部分 SSH 归档记录暂不可读',
    ],
    ['服务器归档响应无效；connection reset', "The server's archive answer is not valid. connection reset", '服务器归档响应无效；connection reset'],
    ['服务器归档响应无效；没有译文的文本', '服务器归档响应无效；没有译文的文本', '服务器归档响应无效；没有译文的文本'],
  ] as const)('%s shows in English as %s', (text, english, chinese) => {
    expect(presentNativeText(text, 'en')).toBe(english);
    expect(presentNativeText(text, 'zh')).toBe(chinese);
  });

  // The client script's own texts are read as the script holds them.
  it('reads the SSH client script\'s texts', () => {
    const texts = clientTexts(readFileSync(CLIENT, 'utf8'));
    expect(texts).toContainEqual({ text: '无法连接服务器', file: 'client.cjs', part: false });
    expect(texts).toContainEqual({ text: 'SSH 操作超时（', file: 'client.cjs', part: true });
    expect(texts.length).toBeGreaterThan(15);
    const relay = clientTexts(readFileSync(RELAY, 'utf8'), 'RELAY_TEXT', 'relay.cjs');
    expect(relay).toContainEqual({ text: '文件清单无效', file: 'relay.cjs', part: false });
    expect(relay).toContainEqual({ text: '文件校验失败：', file: 'relay.cjs', part: true });
  });

  // English wording for known texts, the native text without its code head otherwise.
  it.each([
    ['en', 'UNAUTHORIZED: 用户名或密码错误', 'The user name or password is not correct.'],
    ['zh', 'UNAUTHORIZED: 用户名或密码错误', '用户名或密码错误'],
    ['zh', '请输入用户名和密码', '请输入用户名和密码'],
    ['en', 'the invoke bridge is not available in this page', 'the invoke bridge is not available in this page'],
    ['en', 'NOTACODE 文本', 'NOTACODE 文本'],
  ] as const)('in %s, %s shows as %s', (language, text, shown) => {
    expect(presentNativeText(text, language)).toBe(shown);
  });

  // No English wording still carries a code head or Chinese.
  it('has English wordings without code heads', () => {
    const bad = Object.entries(nativeTextsEn).filter(([, english]) => /^[A-Z_]+: /.test(english) || HAN.test(english));
    expect(bad).toEqual([]);
  });
});

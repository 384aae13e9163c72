// The English table of native texts against the texts the native side can
// produce: its keys are the exact texts of the C++ sources, and every text of
// the account and sign-in code (what the gate and the account pane meet) and
// of the command gate and the core commands has its English wording.
import { readdirSync, readFileSync, statSync } from 'node:fs';
import { join, relative } from 'node:path';
import { describe, expect, it } from 'vitest';
import { nativeTextsEn, presentNativeText } from '../../src/i18n/native_texts';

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

const literals = sources(SRC).flatMap((path) => cppLiterals(readFileSync(path, 'utf8'), relative(SRC, path)));
const nativeTexts = new Set(literals.filter((literal) => !literal.part).map((literal) => literal.text));
const HAN = /[\u4e00-\u9fff]/;

// Folders whose every whole text can reach the page.
const PAGE_FACING = ['account/', 'command/', 'app/', 'shell/'];
// Texts of those folders that never reach the page: contents of files the
// program writes, markers put into other texts, and the titles of the
// system's own dialogs, which the program words in both languages itself.
const NOT_ANSWERED = new Set([
  'Zelqa 快照',
  '选择文件夹',
  '[已隐藏凭据]',
  '[已隐藏私钥内容]',
  '[已隐藏含凭据的行]',
  '[日志摘要已截断]',
]);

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

  // A text the page can meet has an English wording.
  it('words every page-facing native text in English', () => {
    const missing = literals
      .filter((literal) => !literal.part && HAN.test(literal.text))
      .filter((literal) => PAGE_FACING.some((folder) => literal.file.startsWith(folder)))
      .filter((literal) => !NOT_ANSWERED.has(literal.text) && !(literal.text in nativeTextsEn))
      .map((literal) => `${literal.file}: ${literal.text}`);
    expect([...new Set(missing)]).toEqual([]);
  });

  // English wording for known texts, the native text without its code head otherwise.
  it.each([
    ['en', 'UNAUTHORIZED: 用户名或密码错误', 'The user name or password is not correct.'],
    ['zh', 'UNAUTHORIZED: 用户名或密码错误', '用户名或密码错误'],
    ['en', 'AUTH_SERVICE_UNAVAILABLE: 登录服务暂不可用（502），请稍后重试或联系管理员', '登录服务暂不可用（502），请稍后重试或联系管理员'],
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

// The figure editor's PDF helper. One request (a JSON object) on standard
// input, one JSON value on standard output, then the process ends:
//
//   {"action": "fonts"}   -> {"families": [...]}            (fontconfig's list)
//   {"action": "prepare"} -> {"ready": true}                (the PDF parts load)
//   {"action": "inspect", "dataUrl", "name"}
//                         -> {"token", "pages": [{page, width, height, preview}]}
//   {"action": "import", "token", "pages", "mode"}
//                         -> {"items": [{name, page, width, height, warnings, svg | dataUrl}]}
//
// Every request also carries "state" (this user's folder, where an inspected
// PDF is kept under its token until an import refers to it), "uv",
// "documents" and "lang" ("en" for English texts, else Chinese). A failure is
// answered as {"error": text}.
//
// PDFs are read with pdfjs-dist; previews and whole-page pictures are drawn
// with its canvas renderer on @napi-rs/canvas. The "editable" import turns
// the page's drawing operators into SVG paths, text and embedded images of
// our own, so that text stays text and vectors stay vectors.

import { execFile } from "node:child_process";
import { randomUUID } from "node:crypto";
import { mkdir, readFile, readdir, rename, rm, stat, writeFile } from "node:fs/promises";
import { createRequire } from "node:module";
import path from "node:path";

// pdfjs reports its warnings with console.log; standard output carries only
// the reply.
console.log = console.error;
console.info = console.error;
console.warn = console.error;
// The program keeps only the start of the error stream and then closes it;
// later diagnostics are dropped rather than ending the helper.
process.stderr.on("error", () => {});

const MAX_INPUT_BYTES = 70_000_000;
const PDF_DATA_URL_PREFIX = "data:application/pdf;base64,";
const MAX_INSPECTED_PAGES = 300;
const MAX_IMPORTED_PAGES = 20;
const PREVIEW_MAX_WIDTH = 320;
const PREVIEW_MAX_HEIGHT = 480;
// Whole pages are drawn at twice the PDF's 72 points per inch, at most this
// many pixels along either side.
const PAGE_PICTURE_SCALE = 2;
const PAGE_PICTURE_MAX_SIDE = 4000;
// Inspected PDFs older than this are removed from the state folder.
const TOKEN_LIFETIME_MS = 24 * 60 * 60 * 1000;
const FONT_LIST_TIMEOUT_MS = 20_000;
const TOKEN_PATTERN = /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/;

const TEXTS = {
  badRequest: ["PDF 请求无效", "Invalid PDF request"],
  unknownAction: ["不支持的 PDF 操作", "Unsupported PDF action"],
  notPdf: ["所选文件不是有效的 PDF", "The chosen file is not a valid PDF"],
  encrypted: ["PDF 已加密，请先移除密码后重试", "The PDF is password-protected; remove the password and try again"],
  noPages: ["PDF 没有可导入的页面", "The PDF has no pages to import"],
  expired: ["PDF 预览已失效，请重新选择文件", "The PDF preview has expired; choose the file again"],
  badPages: ["请选择 1–20 个有效页面", "Choose 1 to 20 valid pages"],
  badMode: ["导入方式无效", "Invalid import mode"],
  components: ["PDF 组件不完整，请重新安装软件", "The PDF components are incomplete; reinstall the application"],
  state: ["无法写入 PDF 临时文件夹", "Cannot write the PDF working folder"],
  fonts: ["无法读取系统字体", "Cannot read the system fonts"],
  failed: ["PDF 处理失败，请重试", "PDF processing failed; please try again"],
};

class HelperError extends Error {}

function text(key, english) {
  return TEXTS[key][english ? 1 : 0];
}

function failWith(key, english) {
  return new HelperError(text(key, english));
}

async function readInput() {
  const chunks = [];
  let size = 0;
  for await (const chunk of process.stdin) {
    size += chunk.length;
    if (size > MAX_INPUT_BYTES) throw new HelperError(TEXTS.badRequest[0]);
    chunks.push(chunk);
  }
  return Buffer.concat(chunks).toString("utf8");
}

function writeReply(value) {
  const data = JSON.stringify(value);
  return new Promise((resolve) => process.stdout.write(data, () => resolve()));
}

// --- fonts -----------------------------------------------------------------

function listFontFamilies(english) {
  return new Promise((resolve, reject) => {
    execFile(
      "fc-list",
      ["--format", "%{family[0]}\\n"],
      { timeout: FONT_LIST_TIMEOUT_MS, maxBuffer: 16 * 1024 * 1024, env: process.env },
      (error, stdout) => {
        if (error) {
          reject(failWith("fonts", english));
          return;
        }
        const families = new Set();
        for (const line of stdout.split("\n")) {
          const family = line.trim();
          if (family) families.add(family);
        }
        resolve([...families].sort((a, b) => a.localeCompare(b, "en")));
      },
    );
  });
}

// --- the PDF reader ----------------------------------------------------------

let pdfjsModule = null;
let canvasModule = null;

async function loadComponents(english) {
  if (pdfjsModule) return;
  try {
    pdfjsModule = await import("pdfjs-dist/legacy/build/pdf.mjs");
    canvasModule = createRequire(import.meta.url)("@napi-rs/canvas");
  } catch {
    throw failWith("components", english);
  }
}

function pdfjsFolder() {
  const require = createRequire(import.meta.url);
  return path.dirname(require.resolve("pdfjs-dist/package.json"));
}

async function openPdf(bytes, english) {
  const folder = pdfjsFolder();
  const task = pdfjsModule.getDocument({
    // A copy: pdfjs takes over (detaches) the buffer it is given, and the
    // bytes are still to be kept for a later import.
    data: new Uint8Array(bytes),
    standardFontDataUrl: path.join(folder, "standard_fonts") + path.sep,
    cMapUrl: path.join(folder, "cmaps") + path.sep,
    cMapPacked: true,
    wasmUrl: path.join(folder, "wasm") + path.sep,
    // Glyphs are drawn from the fonts' own outlines: there is no browser
    // font loader here.
    disableFontFace: true,
    isEvalSupported: false,
    isOffscreenCanvasSupported: false,
    isImageDecoderSupported: false,
    useSystemFonts: false,
    enableXfa: false,
    verbosity: 0,
  });
  try {
    return await task.promise;
  } catch (error) {
    await task.destroy().catch(() => {});
    if (error?.name === "PasswordException") throw failWith("encrypted", english);
    throw failWith("notPdf", english);
  }
}

async function drawPage(page, scale) {
  const viewport = page.getViewport({ scale });
  const width = Math.max(1, Math.ceil(viewport.width));
  const height = Math.max(1, Math.ceil(viewport.height));
  const canvas = canvasModule.createCanvas(width, height);
  const context = canvas.getContext("2d");
  context.fillStyle = "#ffffff";
  context.fillRect(0, 0, width, height);
  await page.render({ canvas, canvasContext: context, viewport, background: "#ffffff" }).promise;
  return "data:image/png;base64," + canvas.toBuffer("image/png").toString("base64");
}

function pageSize(page) {
  const viewport = page.getViewport({ scale: 1 });
  return { width: viewport.width, height: viewport.height };
}

// --- the state folder --------------------------------------------------------

function stateFolder(request, english) {
  if (typeof request.state !== "string" || !path.isAbsolute(request.state)) throw failWith("badRequest", english);
  return request.state;
}

// Drops inspected PDFs (and half-written ones) past their lifetime. Several
// helpers may share the folder: whatever one of them removes first is gone
// for the others too, which they ignore.
async function sweepState(folder) {
  let entries;
  try {
    entries = await readdir(folder);
  } catch {
    return;
  }
  const now = Date.now();
  for (const entry of entries) {
    const isToken = TOKEN_PATTERN.test(entry);
    const isPartial = entry.startsWith(".new-");
    if (!isToken && !isPartial) continue;
    try {
      const info = await stat(path.join(folder, entry));
      if (now - info.mtimeMs > TOKEN_LIFETIME_MS) await rm(path.join(folder, entry), { recursive: true, force: true });
    } catch {
      // Removed by another helper meanwhile.
    }
  }
}

// Keeps the PDF and its page list under a fresh token. The folder appears
// whole (renamed from a private name) or not at all.
async function keepInspection(folder, bytes, record, english) {
  const token = randomUUID();
  const partial = path.join(folder, `.new-${token}`);
  try {
    await mkdir(partial, { recursive: true });
    await writeFile(path.join(partial, "source.pdf"), bytes);
    await writeFile(path.join(partial, "pages.json"), JSON.stringify(record));
    await rename(partial, path.join(folder, token));
  } catch {
    await rm(partial, { recursive: true, force: true }).catch(() => {});
    throw failWith("state", english);
  }
  return token;
}

async function readInspection(folder, token, english) {
  if (typeof token !== "string" || !TOKEN_PATTERN.test(token)) throw failWith("expired", english);
  try {
    const where = path.join(folder, token);
    const record = JSON.parse(await readFile(path.join(where, "pages.json"), "utf8"));
    const bytes = await readFile(path.join(where, "source.pdf"));
    return { record, bytes };
  } catch {
    throw failWith("expired", english);
  }
}

// --- actions -----------------------------------------------------------------

function decodePdfDataUrl(dataUrl, english) {
  if (typeof dataUrl !== "string" || !dataUrl.startsWith(PDF_DATA_URL_PREFIX)) throw failWith("notPdf", english);
  const body = dataUrl.slice(PDF_DATA_URL_PREFIX.length);
  if (!/^[A-Za-z0-9+/]*={0,2}$/.test(body) || body.length % 4 !== 0) throw failWith("notPdf", english);
  const bytes = Buffer.from(body, "base64");
  if (bytes.length < 8 || bytes.subarray(0, 1024).indexOf("%PDF-") < 0) throw failWith("notPdf", english);
  return bytes;
}

function baseName(name) {
  if (typeof name !== "string") return "PDF";
  const last = name.split(/[\\/]/).pop().trim();
  const stem = last.replace(/\.pdf$/i, "").trim();
  return stem ? stem.slice(0, 200) : "PDF";
}

async function inspect(request, english) {
  const folder = stateFolder(request, english);
  const bytes = decodePdfDataUrl(request.dataUrl, english);
  await loadComponents(english);
  const pdf = await openPdf(bytes, english);
  try {
    if (pdf.numPages < 1) throw failWith("noPages", english);
    const count = Math.min(pdf.numPages, MAX_INSPECTED_PAGES);
    const pages = [];
    for (let number = 1; number <= count; number++) {
      const page = await pdf.getPage(number);
      const { width, height } = pageSize(page);
      const scale = Math.min(PREVIEW_MAX_WIDTH / width, PREVIEW_MAX_HEIGHT / height);
      const preview = await drawPage(page, scale);
      pages.push({ page: number, width, height, preview });
      page.cleanup();
    }
    await mkdir(folder, { recursive: true }).catch(() => {
      throw failWith("state", english);
    });
    await sweepState(folder);
    const record = {
      name: baseName(request.name),
      pages: pages.map(({ page, width, height }) => ({ page, width, height })),
    };
    const token = await keepInspection(folder, bytes, record, english);
    return { pages, token };
  } finally {
    await pdf.destroy();
  }
}

function chosenPages(request, record, english) {
  const { pages } = request;
  if (!Array.isArray(pages) || pages.length < 1 || pages.length > MAX_IMPORTED_PAGES) throw failWith("badPages", english);
  const known = new Set(record.pages.map((entry) => entry.page));
  const seen = new Set();
  for (const number of pages) {
    if (!Number.isInteger(number) || !known.has(number) || seen.has(number)) throw failWith("badPages", english);
    seen.add(number);
  }
  return pages;
}

async function importPages(request, english) {
  const folder = stateFolder(request, english);
  if (request.mode !== "editable" && request.mode !== "page") throw failWith("badMode", english);
  const { record, bytes } = await readInspection(folder, request.token, english);
  const pages = chosenPages(request, record, english);
  await loadComponents(english);
  const pdf = await openPdf(bytes, english);
  try {
    const items = [];
    for (const number of pages) {
      if (number > pdf.numPages) throw failWith("badPages", english);
      const page = await pdf.getPage(number);
      const { width, height } = pageSize(page);
      const item = { name: `${record.name}-${number}`, page: number, width, height, warnings: [] };
      if (request.mode === "page") {
        const scale = Math.min(PAGE_PICTURE_SCALE, PAGE_PICTURE_MAX_SIDE / Math.max(width, height));
        item.dataUrl = await drawPage(page, scale);
      } else {
        item.svg = await pageToSvg(page, item.warnings, english);
      }
      items.push(item);
      page.cleanup();
    }
    return { items };
  } finally {
    await pdf.destroy();
  }
}

async function prepare(request, english) {
  const folder = stateFolder(request, english);
  await loadComponents(english);
  try {
    await mkdir(folder, { recursive: true });
  } catch {
    throw failWith("state", english);
  }
  await sweepState(folder);
  return { ready: true };
}

// --- page operators to SVG ---------------------------------------------------

const WARNINGS = {
  shading: ["部分渐变或图案填充已近似处理", "Some gradients or pattern fills were approximated"],
  mask: ["部分蒙版或图像遮罩未能保留", "Some masks or image masks could not be kept"],
  type3: ["部分字形以普通文字代替", "Some glyphs were replaced by plain text"],
  vertical: ["竖排文字已按横排导入", "Vertical text was imported as horizontal text"],
  clipText: ["以文字为边界的裁剪未能保留", "Clipping by text could not be kept"],
  image: ["部分图像未能读取", "Some images could not be read"],
};

function multiply(m1, m2) {
  return [
    m1[0] * m2[0] + m1[2] * m2[1],
    m1[1] * m2[0] + m1[3] * m2[1],
    m1[0] * m2[2] + m1[2] * m2[3],
    m1[1] * m2[2] + m1[3] * m2[3],
    m1[0] * m2[4] + m1[2] * m2[5] + m1[4],
    m1[1] * m2[4] + m1[3] * m2[5] + m1[5],
  ];
}

function invert(m) {
  const det = m[0] * m[3] - m[1] * m[2];
  if (!det) return null;
  return [m[3] / det, -m[1] / det, -m[2] / det, m[0] / det, (m[2] * m[5] - m[3] * m[4]) / det, (m[1] * m[4] - m[0] * m[5]) / det];
}

function num(value) {
  if (!Number.isFinite(value)) return "0";
  const rounded = Math.round(value * 1000) / 1000;
  return Object.is(rounded, -0) ? "0" : String(rounded);
}

function matrixAttribute(m) {
  return `matrix(${m.map(num).join(" ")})`;
}

function escapeXml(value) {
  return value.replace(/[&<>"]/g, (c) => ({ "&": "&amp;", "<": "&lt;", ">": "&gt;", '"': "&quot;" })[c]);
}

// Whether XML 1.0 text can carry the character (one code point).
function xmlCharacter(character) {
  const code = character.codePointAt(0);
  if (code < 0x20) return code === 0x09 || code === 0x0a || code === 0x0d;
  return !(code >= 0xd800 && code <= 0xdfff) && code !== 0xfffe && code !== 0xffff;
}

function colorAttribute(color) {
  return typeof color === "string" && /^#[0-9a-fA-F]{6}$/.test(color) ? color : "#000000";
}

function pathData(drawOps) {
  const parts = [];
  for (let i = 0; i < drawOps.length; ) {
    switch (drawOps[i++]) {
      case 0:
        parts.push(`M${num(drawOps[i])} ${num(drawOps[i + 1])}`);
        i += 2;
        break;
      case 1:
        parts.push(`L${num(drawOps[i])} ${num(drawOps[i + 1])}`);
        i += 2;
        break;
      case 2:
        parts.push(`C${[0, 1, 2, 3, 4, 5].map((k) => num(drawOps[i + k])).join(" ")}`);
        i += 6;
        break;
      case 3:
        parts.push(`Q${[0, 1, 2, 3].map((k) => num(drawOps[i + k])).join(" ")}`);
        i += 4;
        break;
      case 4:
        parts.push("Z");
        break;
      default:
        return parts.join("");
    }
  }
  return parts.join("");
}

function fontFamily(font) {
  const raw = typeof font?.name === "string" ? font.name : "";
  const withoutSubset = raw.replace(/^[A-Z]{6}\+/, "");
  const family = withoutSubset.split(/[-,]/)[0].replace(/(MT|PS)$/, "").trim();
  const fallback = ["serif", "sans-serif", "monospace"].includes(font?.fallbackName) ? font.fallbackName : "sans-serif";
  const safe = family.replace(/[^A-Za-z0-9 _.]/g, "");
  return safe ? `${safe}, ${fallback}` : fallback;
}

async function resolveObject(store, id) {
  return new Promise((resolve) => {
    try {
      store.get(id, resolve);
    } catch {
      resolve(null);
    }
  });
}

async function imageDataUrl(image) {
  if (!image || !Number.isInteger(image.width) || !Number.isInteger(image.height)) return null;
  const { width, height } = image;
  if (width < 1 || height < 1 || width * height > 50_000_000) return null;
  const canvas = canvasModule.createCanvas(width, height);
  const context = canvas.getContext("2d");
  if (image.bitmap) {
    context.drawImage(image.bitmap, 0, 0);
  } else if (image.data) {
    const rgba = new Uint8ClampedArray(width * height * 4);
    const data = image.data;
    const { ImageKind } = pdfjsModule;
    if (image.kind === ImageKind.RGBA_32BPP) {
      rgba.set(data.subarray(0, rgba.length));
    } else if (image.kind === ImageKind.RGB_24BPP) {
      for (let p = 0, q = 0; q < rgba.length; p += 3, q += 4) {
        rgba[q] = data[p];
        rgba[q + 1] = data[p + 1];
        rgba[q + 2] = data[p + 2];
        rgba[q + 3] = 255;
      }
    } else if (image.kind === ImageKind.GRAYSCALE_1BPP) {
      const rowBytes = (width + 7) >> 3;
      for (let y = 0; y < height; y++) {
        for (let x = 0; x < width; x++) {
          const on = (data[y * rowBytes + (x >> 3)] >> (7 - (x & 7))) & 1;
          const q = (y * width + x) * 4;
          rgba[q] = rgba[q + 1] = rgba[q + 2] = on ? 255 : 0;
          rgba[q + 3] = 255;
        }
      }
    } else {
      return null;
    }
    const imageData = context.createImageData(width, height);
    imageData.data.set(rgba);
    context.putImageData(imageData, 0, 0);
  } else {
    return null;
  }
  return "data:image/png;base64," + canvas.toBuffer("image/png").toString("base64");
}

function initialState() {
  return {
    ctm: [1, 0, 0, 1, 0, 0],
    fillColor: "#000000",
    strokeColor: "#000000",
    fillPattern: null,
    fillAlpha: 1,
    strokeAlpha: 1,
    lineWidth: 1,
    lineCap: 0,
    lineJoin: 0,
    miterLimit: 10,
    dash: [],
    dashPhase: 0,
    font: null,
    fontSize: 0,
    fontDirection: 1,
    fontMatrix: [0.001, 0, 0, 0.001, 0, 0],
    charSpacing: 0,
    wordSpacing: 0,
    textHScale: 1,
    leading: 0,
    textRise: 0,
    textRenderingMode: 0,
    textMatrix: [1, 0, 0, 1, 0, 0],
    lineMatrix: [1, 0, 0, 1, 0, 0],
    x: 0,
    y: 0,
    lineX: 0,
    lineY: 0,
    // Clipping groups opened since this state was saved.
    opened: 0,
  };
}

async function pageToSvg(page, warnings, english) {
  const { OPS } = pdfjsModule;
  const viewport = page.getViewport({ scale: 1 });
  const opList = await page.getOperatorList();
  const { fnArray, argsArray } = opList;

  // Fonts and images arrive beside the operator list; wait for each once.
  const objects = new Map();
  const store = (id) => (typeof id === "string" && id.startsWith("g_") ? page.commonObjs : page.objs);
  const want = (id) => {
    if (typeof id === "string" && !objects.has(id)) objects.set(id, resolveObject(store(id), id));
  };
  for (let i = 0; i < fnArray.length; i++) {
    const args = argsArray[i];
    switch (fnArray[i]) {
      case OPS.setFont:
        want(args[0]);
        break;
      case OPS.setGState:
        for (const [key, value] of args[0]) if (key === "Font") want(value[0]);
        break;
      case OPS.paintImageXObject:
      case OPS.paintImageXObjectRepeat:
        want(args[0]);
        break;
      case OPS.setFillColorN:
      case OPS.shadingFill:
        if (args[0] !== "TilingPattern") want(fnArray[i] === OPS.shadingFill ? args[0] : args[1]);
        break;
      default:
        break;
    }
  }
  const resolved = new Map();
  for (const [id, promise] of objects) resolved.set(id, await promise);

  const warned = new Set();
  const warn = (key) => {
    if (warned.has(key)) return;
    warned.add(key);
    warnings.push(WARNINGS[key][english ? 1 : 0]);
  };

  const defs = [];
  const body = [];
  let idCounter = 0;
  const nextId = (prefix) => `${prefix}${++idCounter}`;
  const base = viewport.transform;
  let current = initialState();
  const stack = [];
  let pendingClip = null;

  const full = () => multiply(base, current.ctm);

  const gradientFor = (shading, patternMatrix) => {
    const ir = shading;
    if (!Array.isArray(ir) || ir[0] !== "RadialAxial" || !Array.isArray(ir[3]) || ir[3].length === 0) return null;
    const id = nextId("g");
    const stops = ir[3]
      .map(([offset, color]) => `<stop offset="${num(offset)}" stop-color="${colorAttribute(color)}"/>`)
      .join("");
    let transform = "";
    if (patternMatrix) {
      const inverse = invert(current.ctm);
      if (inverse) transform = ` gradientTransform="${matrixAttribute(multiply(inverse, patternMatrix))}"`;
    }
    const [p0, p1, r0, r1] = [ir[4], ir[5], ir[6], ir[7]];
    if (ir[1] === "radial" || ir[1] === 3) {
      defs.push(
        `<radialGradient id="${id}" gradientUnits="userSpaceOnUse" fx="${num(p0[0])}" fy="${num(p0[1])}" fr="${num(r0)}" cx="${num(p1[0])}" cy="${num(p1[1])}" r="${num(r1)}"${transform}>${stops}</radialGradient>`,
      );
    } else {
      defs.push(
        `<linearGradient id="${id}" gradientUnits="userSpaceOnUse" x1="${num(p0[0])}" y1="${num(p0[1])}" x2="${num(p1[0])}" y2="${num(p1[1])}"${transform}>${stops}</linearGradient>`,
      );
    }
    return `url(#${id})`;
  };

  const fillPaint = () => {
    if (!current.fillPattern) return colorAttribute(current.fillColor);
    const { kind, id, matrix } = current.fillPattern;
    if (kind === "shading") {
      const paint = gradientFor(resolved.get(id), matrix);
      if (paint) return paint;
    }
    warn("shading");
    return "#808080";
  };

  const strokeAttributes = () => {
    let attributes = ` fill="none" stroke="${colorAttribute(current.strokeColor)}" stroke-width="${num(current.lineWidth || 1 / Math.max(1e-6, Math.hypot(current.ctm[0], current.ctm[1])))}"`;
    if (current.lineCap === 1) attributes += ' stroke-linecap="round"';
    if (current.lineCap === 2) attributes += ' stroke-linecap="square"';
    if (current.lineJoin === 1) attributes += ' stroke-linejoin="round"';
    if (current.lineJoin === 2) attributes += ' stroke-linejoin="bevel"';
    if (current.miterLimit !== 4) attributes += ` stroke-miterlimit="${num(Math.max(1, current.miterLimit))}"`;
    if (current.dash.length > 0 && current.dash.some((v) => v > 0)) {
      attributes += ` stroke-dasharray="${current.dash.map(num).join(" ")}"`;
      if (current.dashPhase) attributes += ` stroke-dashoffset="${num(current.dashPhase)}"`;
    }
    if (current.strokeAlpha < 1) attributes += ` stroke-opacity="${num(current.strokeAlpha)}"`;
    return attributes;
  };

  const fillAttributes = (evenOdd) => {
    let attributes = ` fill="${fillPaint()}"`;
    if (evenOdd) attributes += ' fill-rule="evenodd"';
    if (current.fillAlpha < 1) attributes += ` fill-opacity="${num(current.fillAlpha)}"`;
    return attributes;
  };

  const openClip = (d, evenOdd) => {
    const id = nextId("c");
    defs.push(
      `<clipPath id="${id}" clipPathUnits="userSpaceOnUse"><path transform="${matrixAttribute(full())}" d="${d}"${evenOdd ? ' clip-rule="evenodd"' : ""}/></clipPath>`,
    );
    body.push(`<g clip-path="url(#${id})">`);
    current.opened++;
  };

  const drawPath = (drawOp, drawOps) => {
    const d = pathData(drawOps);
    if (d) {
      const transform = ` transform="${matrixAttribute(full())}"`;
      const fill = [OPS.fill, OPS.eoFill, OPS.fillStroke, OPS.eoFillStroke, OPS.closeFillStroke, OPS.closeEOFillStroke];
      const stroke = [OPS.stroke, OPS.closeStroke, OPS.fillStroke, OPS.eoFillStroke, OPS.closeFillStroke, OPS.closeEOFillStroke];
      const evenOdd = [OPS.eoFill, OPS.eoFillStroke, OPS.closeEOFillStroke].includes(drawOp);
      if (fill.includes(drawOp)) body.push(`<path${transform} d="${d}"${fillAttributes(evenOdd)}/>`);
      if (stroke.includes(drawOp)) body.push(`<path${transform} d="${d}"${strokeAttributes()}/>`);
    }
    if (pendingClip) {
      if (d) openClip(d, pendingClip === "evenodd");
      pendingClip = null;
    }
  };

  const save = () => {
    stack.push(current);
    current = { ...current, ctm: [...current.ctm], dash: [...current.dash], opened: 0 };
  };
  const restore = () => {
    for (let i = 0; i < current.opened; i++) body.push("</g>");
    if (stack.length > 0) current = stack.pop();
    else current.opened = 0;
  };

  const setFont = (id, size) => {
    const font = resolved.get(id) ?? null;
    current.font = font;
    current.fontMatrix = font?.fontMatrix ?? [0.001, 0, 0, 0.001, 0, 0];
    if (size < 0) {
      current.fontSize = -size;
      current.fontDirection = -1;
    } else {
      current.fontSize = size;
      current.fontDirection = 1;
    }
  };

  const showText = (glyphs) => {
    const font = current.font;
    const fontSize = current.fontSize;
    if (!font || fontSize === 0) return;
    if (font.isType3Font) warn("type3");
    if (font.vertical) warn("vertical");
    const mode = current.textRenderingMode & 3;
    if (current.textRenderingMode & 4) warn("clipText");
    const fontDirection = current.fontDirection;
    const textHScale = current.textHScale * fontDirection;
    const widthAdvanceScale = fontSize * (current.fontMatrix[0] || 0.001);
    let x = 0;
    const positions = [];
    let characters = "";
    for (const glyph of glyphs) {
      if (typeof glyph === "number") {
        const shift = (-glyph * fontSize) / 1000;
        // A gap of a fifth of the font size or more between words drawn in
        // one run becomes a space, so that the text edits as words.
        if (shift >= 0.2 * fontSize && characters && !characters.endsWith(" ")) {
          positions.push(x);
          characters += " ";
        }
        x += shift;
        continue;
      }
      if (!glyph) continue;
      const spacing = (glyph.isSpace ? current.wordSpacing : 0) + current.charSpacing;
      const advance = glyph.width * widthAdvanceScale + spacing * fontDirection;
      // Characters XML cannot carry (a font without a character map may
      // give control codes) are left out with their positions.
      const chars = [...(typeof glyph.unicode === "string" ? glyph.unicode : "")].filter(xmlCharacter);
      chars.forEach((character, index) => {
        positions.push(x + (advance * index) / chars.length);
        characters += character;
      });
      x += advance;
    }
    const cleaned = escapeXml(characters);
    if (mode !== 3 && cleaned.length > 0) {
      const matrix = multiply(
        multiply(full(), current.textMatrix),
        [textHScale, 0, 0, fontDirection > 0 ? -1 : 1, current.x, current.y + current.textRise],
      );
      let paint;
      if (mode === 0) paint = fillAttributes(false);
      else if (mode === 1) paint = strokeAttributes();
      else paint = fillAttributes(false) + strokeAttributes().replace(' fill="none"', "");
      const weight = font.black ? "900" : font.bold ? "bold" : null;
      const attributes = [
        `transform="${matrixAttribute(matrix)}"`,
        `font-family="${escapeXml(fontFamily(font))}"`,
        `font-size="${num(fontSize)}"`,
        weight ? `font-weight="${weight}"` : null,
        font.italic ? 'font-style="italic"' : null,
        'xml:space="preserve"',
        `x="${positions.map(num).join(" ")}"`,
        'y="0"',
      ]
        .filter(Boolean)
        .join(" ");
      body.push(`<text ${attributes}${paint}>${cleaned}</text>`);
    }
    current.x += x * textHScale;
  };

  const paintImage = (image, placement) => {
    if (!image) {
      warn("image");
      return;
    }
    return imageDataUrl(image).then((href) => {
      if (!href) {
        warn("image");
        return;
      }
      const opacity = current.fillAlpha < 1 ? ` opacity="${num(current.fillAlpha)}"` : "";
      const unit = [1 / image.width, 0, 0, -1 / image.height, 0, 1];
      const matrix = multiply(multiply(full(), placement ?? [1, 0, 0, 1, 0, 0]), unit);
      // Enlarged images keep their pixels sharp unless the PDF asks for
      // smoothing, as PDF viewers draw them.
      const enlarged = Math.min(Math.hypot(matrix[0], matrix[1]), Math.hypot(matrix[2], matrix[3])) > 1;
      const rendering = enlarged && !image.interpolate ? ' image-rendering="pixelated"' : "";
      body.push(
        `<image transform="${matrixAttribute(matrix)}" x="0" y="0" width="${image.width}" height="${image.height}" preserveAspectRatio="none"${opacity}${rendering} href="${href}"/>`,
      );
    });
  };

  for (let i = 0; i < fnArray.length; i++) {
    const fn = fnArray[i];
    const args = argsArray[i];
    switch (fn) {
      case OPS.save:
        save();
        break;
      case OPS.restore:
        restore();
        break;
      case OPS.transform:
        current.ctm = multiply(current.ctm, args);
        break;
      case OPS.setLineWidth:
        current.lineWidth = args[0];
        break;
      case OPS.setLineCap:
        current.lineCap = args[0];
        break;
      case OPS.setLineJoin:
        current.lineJoin = args[0];
        break;
      case OPS.setMiterLimit:
        current.miterLimit = args[0];
        break;
      case OPS.setDash:
        current.dash = Array.from(args[0] ?? []);
        current.dashPhase = args[1] ?? 0;
        break;
      case OPS.setGState:
        for (const [key, value] of args[0]) {
          if (key === "LW") current.lineWidth = value;
          else if (key === "LC") current.lineCap = value;
          else if (key === "LJ") current.lineJoin = value;
          else if (key === "ML") current.miterLimit = value;
          else if (key === "D") {
            current.dash = Array.from(value[0] ?? []);
            current.dashPhase = value[1] ?? 0;
          } else if (key === "Font") setFont(value[0], value[1]);
          else if (key === "CA") current.strokeAlpha = value;
          else if (key === "ca") current.fillAlpha = value;
          else if (key === "SMask" && value) warn("mask");
        }
        break;
      case OPS.setFillRGBColor:
        current.fillColor = args[0];
        current.fillPattern = null;
        break;
      case OPS.setStrokeRGBColor:
        current.strokeColor = args[0];
        break;
      case OPS.setFillTransparent:
        current.fillAlpha = 0;
        break;
      case OPS.setStrokeTransparent:
        current.strokeAlpha = 0;
        break;
      case OPS.setFillColorN:
        current.fillPattern = args[0] === "TilingPattern" ? { kind: "tiling" } : { kind: "shading", id: args[1], matrix: args[2] };
        break;
      case OPS.setStrokeColorN:
        warn("shading");
        current.strokeColor = "#808080";
        break;
      case OPS.constructPath:
        drawPath(args[0], args[1]?.[0] ?? []);
        break;
      case OPS.clip:
        pendingClip = "nonzero";
        break;
      case OPS.eoClip:
        pendingClip = "evenodd";
        break;
      case OPS.shadingFill: {
        const paint = gradientFor(resolved.get(args[0]), null);
        const inverse = invert(full());
        if (!paint || !inverse) {
          warn("shading");
          break;
        }
        const corners = [
          [0, 0],
          [viewport.width, 0],
          [0, viewport.height],
          [viewport.width, viewport.height],
        ].map(([px, py]) => [inverse[0] * px + inverse[2] * py + inverse[4], inverse[1] * px + inverse[3] * py + inverse[5]]);
        const xs = corners.map((c) => c[0]);
        const ys = corners.map((c) => c[1]);
        const [x0, y0] = [Math.min(...xs), Math.min(...ys)];
        const opacity = current.fillAlpha < 1 ? ` fill-opacity="${num(current.fillAlpha)}"` : "";
        body.push(
          `<rect transform="${matrixAttribute(full())}" x="${num(x0)}" y="${num(y0)}" width="${num(Math.max(...xs) - x0)}" height="${num(Math.max(...ys) - y0)}" fill="${paint}"${opacity}/>`,
        );
        break;
      }
      case OPS.beginText:
        current.textMatrix = [1, 0, 0, 1, 0, 0];
        current.lineMatrix = [1, 0, 0, 1, 0, 0];
        current.x = current.lineX = 0;
        current.y = current.lineY = 0;
        break;
      case OPS.setCharSpacing:
        current.charSpacing = args[0];
        break;
      case OPS.setWordSpacing:
        current.wordSpacing = args[0];
        break;
      case OPS.setHScale:
        current.textHScale = args[0] / 100;
        break;
      case OPS.setLeading:
        current.leading = -args[0];
        break;
      case OPS.setFont:
        setFont(args[0], args[1]);
        break;
      case OPS.setTextRenderingMode:
        current.textRenderingMode = args[0];
        break;
      case OPS.setTextRise:
        current.textRise = args[0];
        break;
      case OPS.moveText:
        current.x = current.lineX += args[0];
        current.y = current.lineY += args[1];
        break;
      case OPS.setLeadingMoveText:
        current.leading = args[1];
        current.x = current.lineX += args[0];
        current.y = current.lineY += args[1];
        break;
      case OPS.setTextMatrix:
        current.textMatrix = Array.from(args[0] ?? args);
        current.lineMatrix = [...current.textMatrix];
        current.x = current.lineX = 0;
        current.y = current.lineY = 0;
        break;
      case OPS.nextLine:
        current.x = current.lineX += 0;
        current.y = current.lineY += current.leading;
        break;
      case OPS.showText:
      case OPS.showSpacedText:
        showText(args[0]);
        break;
      case OPS.paintFormXObjectBegin: {
        save();
        if (Array.isArray(args[0]) || ArrayBuffer.isView(args[0])) current.ctm = multiply(current.ctm, Array.from(args[0]));
        const bbox = args[1];
        if (bbox && bbox.length === 4) {
          const [x0, y0, x1, y1] = Array.from(bbox);
          openClip(`M${num(x0)} ${num(y0)}H${num(x1)}V${num(y1)}H${num(x0)}Z`, false);
        }
        break;
      }
      case OPS.paintFormXObjectEnd:
        restore();
        break;
      case OPS.beginGroup:
        if (args[0]?.smask) warn("mask");
        save();
        break;
      case OPS.endGroup:
        restore();
        break;
      case OPS.paintImageXObject:
        await paintImage(resolved.get(args[0]));
        break;
      case OPS.paintInlineImageXObject:
        await paintImage(args[0]);
        break;
      case OPS.paintImageXObjectRepeat: {
        const image = resolved.get(args[0]);
        const [scaleX, scaleY, positions] = [args[1], args[2], args[3]];
        for (let k = 0; k + 1 < positions.length; k += 2) {
          await paintImage(image, [scaleX, 0, 0, scaleY, positions[k], positions[k + 1]]);
        }
        break;
      }
      case OPS.paintSolidColorImageMask:
        body.push(`<path transform="${matrixAttribute(full())}" d="M0 0H1V1H0Z"${fillAttributes(false)}/>`);
        break;
      case OPS.paintImageMaskXObject:
      case OPS.paintImageMaskXObjectGroup:
      case OPS.paintImageMaskXObjectRepeat:
      case OPS.paintInlineImageXObjectGroup:
        warn("mask");
        break;
      default:
        break;
    }
  }
  while (stack.length > 0 || current.opened > 0) restore();

  const width = num(viewport.width);
  const height = num(viewport.height);
  return (
    `<svg xmlns="http://www.w3.org/2000/svg" width="${width}" height="${height}" viewBox="0 0 ${width} ${height}">` +
    (defs.length ? `<defs>${defs.join("")}</defs>` : "") +
    body.join("") +
    "</svg>"
  );
}

// --- entry -------------------------------------------------------------------

async function answer(request) {
  const english = request?.lang === "en";
  if (!request || typeof request !== "object" || Array.isArray(request)) throw failWith("badRequest", english);
  switch (request.action) {
    case "fonts":
      return { families: await listFontFamilies(english) };
    case "prepare":
      return prepare(request, english);
    case "inspect":
      return inspect(request, english);
    case "import":
      return importPages(request, english);
    default:
      throw failWith("unknownAction", english);
  }
}

async function main() {
  let request = null;
  let reply;
  try {
    request = JSON.parse(await readInput());
    reply = await answer(request);
  } catch (error) {
    const english = request?.lang === "en";
    if (!(error instanceof HelperError)) console.error(error?.stack ?? String(error));
    reply = { error: error instanceof HelperError ? error.message : error instanceof SyntaxError ? text("badRequest", english) : text("failed", english) };
  }
  await writeReply(reply);
  process.exit(0);
}

await main();

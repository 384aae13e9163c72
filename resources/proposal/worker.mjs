// The proposal worker: one request on standard input (the whole input, one
// JSON object), one JSON answer on standard output, {"result": ...} or
// {"error": text}. The desktop bounds its time and output and ends whatever
// it started when the request is done.
//
//   {"action": "collect", "body": {role, url | file, sourceTitle?, maximum?}, "directory", "python"}
//     a web page or a local PDF, DOCX, text, Markdown, CSV, TSV or HTML file
//     as one material
//   {"action": "remote", "body": {role, remotePath, maximum?}, "connection",
//    "serverName", "sshRuntime", ...}
//     a file on one of the user's servers, read through the SSH client script
//   {"action": "portal", "body": {url, role}, "browserRuntime", ...}
//     the page of a site as {cancelled, materials, errors}
//   {"action": "preview", "body": {digest, page}, "directory", ...}
//     a PNG data URL of one page of a stored PDF source
//
// Every collected source is kept in "directory" as <digest>.bin, the digest
// being the SHA-256 of its bytes. The request is never written anywhere: the
// "remote" one carries the server's credentials.
import { spawn } from "node:child_process";
import { createHash, randomUUID } from "node:crypto";
import { mkdir, readFile, rename, writeFile } from "node:fs/promises";
import { createRequire } from "node:module";
import path from "node:path";

const require = createRequire(import.meta.url);

// The most bytes one source may have.
const SOURCE_LIMIT = 50 * 1024 * 1024;
const TEXT_LIMIT = 200000;
const LINK_LIMIT = 50;
const PAGE_LIMIT = 300;
const FETCH_SECONDS = 60;
const REMOTE_SECONDS = 120;
const ROLES = new Set(["notice", "template", "policy", "paper", "result", "note"]);

class Failure extends Error {}
const fail = (text) => {
  throw new Failure(text);
};

function readInput() {
  return new Promise((resolve, reject) => {
    const chunks = [];
    process.stdin.on("data", (chunk) => chunks.push(chunk));
    process.stdin.on("end", () => resolve(Buffer.concat(chunks).toString("utf8")));
    process.stdin.on("error", reject);
  });
}

function byteBudget(body) {
  const maximum = body.maximum;
  if (Number.isSafeInteger(maximum) && maximum >= 0) return Math.min(maximum, SOURCE_LIMIT);
  return SOURCE_LIMIT;
}

function roleOf(body) {
  return ROLES.has(body.role) ? body.role : "note";
}

// At most TEXT_LIMIT characters (Unicode scalar values), white space runs of
// the conversion tidied.
function tidyText(text) {
  const tidy = text.replace(/\r\n?/g, "\n").replace(/[ \t\f\v]+\n/g, "\n").replace(/\n{3,}/g, "\n\n").trim();
  const scalars = Array.from(tidy);
  return scalars.length > TEXT_LIMIT ? scalars.slice(0, TEXT_LIMIT).join("") : tidy;
}

function extensionOf(name) {
  return path.extname(name).slice(1).toLowerCase();
}

// ---------------------------------------------------------------------------
// Conversions

async function pdfText(bytes) {
  let pdfjs;
  try {
    pdfjs = await import("pdfjs-dist/legacy/build/pdf.mjs");
  } catch {
    fail("PDF 组件无法加载");
  }
  const folder = path.dirname(require.resolve("pdfjs-dist/package.json"));
  const task = pdfjs.getDocument({
    data: new Uint8Array(bytes),
    standardFontDataUrl: path.join(folder, "standard_fonts") + path.sep,
    cMapUrl: path.join(folder, "cmaps") + path.sep,
    cMapPacked: true,
    disableFontFace: true,
    isEvalSupported: false,
    useSystemFonts: false,
    enableXfa: false,
    verbosity: 0,
  });
  let document;
  try {
    document = await task.promise;
  } catch (error) {
    await task.destroy().catch(() => {});
    fail(error?.name === "PasswordException" ? "PDF 已加密，无法读取" : "PDF 文件无法读取");
  }
  try {
    const pageCount = Math.min(document.numPages, PAGE_LIMIT);
    const pages = [];
    for (let number = 1; number <= pageCount; number += 1) {
      const page = await document.getPage(number);
      const content = await page.getTextContent();
      const lines = [];
      let line = "";
      for (const item of content.items) {
        line += item.str ?? "";
        if (item.hasEOL) {
          lines.push(line);
          line = "";
        }
      }
      if (line) lines.push(line);
      pages.push(lines.join("\n"));
    }
    return { text: pages.join("\n\n"), pageCount, title: document.info?.Title };
  } finally {
    await document.destroy().catch(() => {});
  }
}

async function docxText(bytes) {
  try {
    const mammoth = require("mammoth");
    const converted = await mammoth.extractRawText({ buffer: bytes });
    return { text: converted.value };
  } catch {
    fail("Word 文件无法读取");
  }
}

// The text, title and links of an HTML page; links resolved against `base`
// when the page has an address.
function htmlText(bytes, base) {
  const { parse } = require("node-html-parser");
  const root = parse(bytes.toString("utf8"), { blockTextElements: { script: false, style: false, noscript: false } });
  const title = root.querySelector("title")?.text?.trim() || undefined;
  const links = [];
  if (base) {
    const seen = new Set();
    for (const anchor of root.querySelectorAll("a[href]")) {
      if (links.length >= LINK_LIMIT) break;
      let target;
      try {
        target = new URL(anchor.getAttribute("href"), base);
      } catch {
        continue;
      }
      if (target.protocol !== "http:" && target.protocol !== "https:") continue;
      target.hash = "";
      if (seen.has(target.href)) continue;
      seen.add(target.href);
      links.push({ title: anchor.text.trim().slice(0, 200), sameHost: target.host === base.host, url: target.href });
    }
  }
  const body = root.querySelector("body") ?? root;
  for (const block of body.querySelectorAll("p, div, br, li, tr, h1, h2, h3, h4, h5, h6, section, article")) {
    block.insertAdjacentHTML("afterend", "\n");
  }
  return { text: body.text, title, links };
}

async function convert(bytes, kind, base) {
  switch (kind) {
    case "pdf":
      return pdfText(bytes);
    case "docx":
      return docxText(bytes);
    case "html":
    case "htm":
      return htmlText(bytes, base);
    case "txt":
    case "md":
    case "csv":
    case "tsv":
      return { text: bytes.toString("utf8") };
    default:
      return fail("不支持此类材料文件");
  }
}

// ---------------------------------------------------------------------------
// Sources

async function keepSource(directory, bytes) {
  const digest = createHash("sha256").update(bytes).digest("hex");
  await mkdir(directory, { recursive: true });
  const target = path.join(directory, `${digest}.bin`);
  const temporary = path.join(directory, `${randomUUID()}.part`);
  await writeFile(temporary, bytes, { flag: "wx", mode: 0o600 });
  await rename(temporary, target);
  return digest;
}

async function material(request, bytes, kind, { url = "", file = "", title, base, extra = {} }) {
  const body = request.body;
  const converted = await convert(bytes, kind, base);
  const digest = await keepSource(request.directory, bytes);
  const item = {
    id: randomUUID(),
    title: (typeof body.sourceTitle === "string" && body.sourceTitle) || converted.title || title,
    text: tidyText(converted.text ?? ""),
    url,
    file,
    digest,
    collectedAt: new Date().toISOString(),
    role: roleOf(body),
    links: converted.links ?? [],
    byteSize: bytes.length,
    ...extra,
  };
  if (converted.pageCount) {
    item.pageCount = converted.pageCount;
    item.ocrPages = [];
  }
  return item;
}

async function fetchPage(address, limit) {
  let url;
  try {
    url = new URL(address);
  } catch {
    fail("网址无效");
  }
  if (url.protocol !== "http:" && url.protocol !== "https:") fail("仅支持 http 或 https 网址");
  let response;
  try {
    response = await fetch(url, { redirect: "follow", signal: AbortSignal.timeout(FETCH_SECONDS * 1000) });
  } catch {
    fail("网页无法访问");
  }
  if (!response.ok) fail(`网页返回错误 ${response.status}`);
  const finalUrl = new URL(response.url || url.href);
  const chunks = [];
  let size = 0;
  for await (const chunk of response.body) {
    size += chunk.length;
    if (size > limit) fail("材料超过本批次的大小上限");
    chunks.push(chunk);
  }
  const type = (response.headers.get("content-type") ?? "").toLowerCase();
  let kind = "html";
  if (type.includes("application/pdf") || extensionOf(finalUrl.pathname) === "pdf") kind = "pdf";
  else if (type.startsWith("text/plain")) kind = "txt";
  else if (type.includes("wordprocessingml")) kind = "docx";
  return { bytes: Buffer.concat(chunks), kind, url: finalUrl };
}

async function collect(request) {
  const body = request.body;
  const limit = byteBudget(body);
  if (typeof body.file === "string" && body.file) {
    const bytes = await readFile(body.file).catch(() => fail("文件无法读取"));
    if (bytes.length > limit) fail("材料超过本批次的大小上限");
    return material(request, bytes, extensionOf(body.file), { file: body.file, title: path.basename(body.file) });
  }
  if (typeof body.url !== "string" || !body.url) fail("请提供网址或文件");
  const page = await fetchPage(body.url, limit);
  return material(request, page.bytes, page.kind, {
    url: page.url.href,
    title: page.url.href,
    base: page.url,
  });
}

// One "execute" of the SSH client script of the runtime folder.
function sshExecute(request, command) {
  const script = path.join(request.sshRuntime, "client.cjs");
  const ask = { ...request.connection, operation: "execute", command, timeoutSeconds: REMOTE_SECONDS };
  return new Promise((resolve, reject) => {
    const child = spawn(process.execPath, [script], { stdio: ["pipe", "pipe", "ignore"] });
    const chunks = [];
    child.stdout.on("data", (chunk) => chunks.push(chunk));
    child.on("error", () => reject(new Failure("SSH 组件无法启动")));
    child.on("close", () => {
      try {
        resolve(JSON.parse(Buffer.concat(chunks).toString("utf8")));
      } catch {
        reject(new Failure("服务器返回无效结果"));
      }
    });
    child.stdin.end(JSON.stringify(ask));
  });
}

function shellQuote(text) {
  return `'${text.replace(/'/g, "'\\''")}'`;
}

async function remote(request) {
  const body = request.body;
  const remotePath = body.remotePath;
  if (typeof remotePath !== "string" || !remotePath || remotePath.length > 8191) fail("服务器文件路径无效");
  const limit = byteBudget(body);
  // One byte more than allowed tells a file that is too large.
  // A pipeline answers its last command's status: the file is tested first.
  const reply = await sshExecute(
    request,
    `f=${shellQuote(remotePath)}; [ -f "$f" ] && [ -r "$f" ] || exit 3; head -c ${limit + 1} -- "$f" | base64 | tr -d '\\n'`,
  );
  if (typeof reply?.error === "string") fail(reply.error);
  if (reply?.exitCode !== 0 || typeof reply.stdout !== "string" || reply.stdoutTruncated) fail("服务器文件无法读取");
  const bytes = Buffer.from(reply.stdout, "base64");
  if (bytes.length > limit) fail("材料超过本批次的大小上限");
  const server = typeof request.serverName === "string" && request.serverName ? request.serverName : body.serverId;
  return material(request, bytes, extensionOf(remotePath), {
    title: path.posix.basename(remotePath),
    extra: { remote: { server, serverId: body.serverId, path: remotePath } },
  });
}

// Without a browser runtime the site's page is read as it is served.
async function portal(request) {
  const body = request.body;
  try {
    const page = await fetchPage(body.url, byteBudget(body));
    const item = await material(request, page.bytes, page.kind, {
      url: page.url.href,
      title: page.url.href,
      base: page.url,
      extra: { origin: "portal" },
    });
    return { cancelled: false, materials: [item], errors: [] };
  } catch (error) {
    if (!(error instanceof Failure)) throw error;
    return { cancelled: false, materials: [], errors: [error.message] };
  }
}

async function preview(request) {
  const { digest, page } = request.body;
  if (typeof digest !== "string" || !/^[0-9a-fA-F]{64}$/.test(digest)) fail("来源无效");
  const bytes = await readFile(path.join(request.directory, `${digest}.bin`)).catch(() => fail("来源无法读取"));
  const pdfjs = await import("pdfjs-dist/legacy/build/pdf.mjs");
  const { createCanvas } = require("@napi-rs/canvas");
  const folder = path.dirname(require.resolve("pdfjs-dist/package.json"));
  const document = await pdfjs
    .getDocument({
      data: new Uint8Array(bytes),
      standardFontDataUrl: path.join(folder, "standard_fonts") + path.sep,
      cMapUrl: path.join(folder, "cmaps") + path.sep,
      cMapPacked: true,
      disableFontFace: true,
      isEvalSupported: false,
      useSystemFonts: false,
      verbosity: 0,
    })
    .promise.catch(() => fail("PDF 文件无法读取"));
  try {
    if (!Number.isSafeInteger(page) || page < 1 || page > document.numPages) fail("页码无效");
    const pdfPage = await document.getPage(page);
    const viewport = pdfPage.getViewport({ scale: 1.5 });
    const width = Math.max(1, Math.ceil(viewport.width));
    const height = Math.max(1, Math.ceil(viewport.height));
    const canvas = createCanvas(width, height);
    const context = canvas.getContext("2d");
    context.fillStyle = "#ffffff";
    context.fillRect(0, 0, width, height);
    await pdfPage.render({ canvas, canvasContext: context, viewport, background: "#ffffff" }).promise;
    return { image: "data:image/png;base64," + canvas.toBuffer("image/png").toString("base64") };
  } finally {
    await document.destroy().catch(() => {});
  }
}

const ACTIONS = { collect, remote, portal, preview };

async function main() {
  let request;
  try {
    request = JSON.parse(await readInput());
  } catch {
    return { error: "采集请求无效" };
  }
  const run = ACTIONS[request?.action];
  if (!run || typeof request.body !== "object" || request.body === null || typeof request.directory !== "string")
    return { error: "采集请求无效" };
  try {
    return { result: await run(request) };
  } catch (error) {
    if (error instanceof Failure) return { error: error.message };
    return { error: "材料采集失败" };
  }
}

process.stdout.write(JSON.stringify(await main()), () => process.exit(0));

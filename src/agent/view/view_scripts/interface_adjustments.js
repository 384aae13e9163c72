// The agent's interface inside the desktop: the parts the desktop's own front
// end already shows are hidden, each turn's intermediate steps fold under one
// summary row, and image files named in final answers get thumbnails served
// by the local files server.
(function () {
  'use strict';
  if (window.__kavrelAdjustments) return;
  Object.defineProperty(window, '__kavrelAdjustments', { value: true });

  var HANDOFF_PREFIX = '用户在服务器管理中选择了以下 SSH 服务器：';
  var HANDOFF_TOOL = 'mcp__kavrel_ssh__list_servers';
  var IMAGE_NAME = /^[A-Za-z0-9_.\/\\:\-()（）\u4e00-\u9fa5 ]+\.(png|jpe?g|gif|webp|svg)$/i;
  var MAX_IMAGE_NAME = 200;
  var MARKDOWN = '[class*="_markdown_"]';

  // Read when first needed: the document has no root yet when this runs.
  var language = null;
  var openTurns = new Set();
  var scheduled = false;

  function english() {
    if (language === null) language = document.documentElement.getAttribute('lang') || navigator.language || 'en';
    return !/^zh/i.test(language);
  }

  function text(zh, en) { return english() ? en : zh; }

  // Attribute and text writes only where something changes: the body's
  // observer would otherwise wake the redraw again and again.
  function setAttr(node, name, value) {
    if (value === null) {
      if (node.hasAttribute(name)) node.removeAttribute(name);
    } else if (node.getAttribute(name) !== value) {
      node.setAttribute(name, value);
    }
  }

  function setText(node, value) {
    if (node.textContent !== value) node.textContent = value;
  }

  var STYLE = [
    '[class*="_sidebarCol"]{visibility:hidden!important;overflow:hidden!important;min-width:0!important}',
    '[class*="_handle"][data-side="left"]{display:none!important}',
    '[class*="_headline"]:has(> [class*="_fishHitbox"]){display:none!important}',
    '[class*="_heroGlow"],[class*="_turnStatus"],[data-chat-flow-kind="context"],',
    '[data-kavrel-hidden="1"],[data-zelqa-internal-handoff]{display:none!important}',
    '.kavrel-sum{display:flex;align-items:center;gap:8px;margin:6px 0;padding:6px 10px;border-radius:8px;',
    'cursor:pointer;user-select:none;font-size:13px;opacity:.85;background:rgba(127,127,127,.08)}',
    '.kavrel-sum:hover{opacity:1}',
    '.kavrel-sum-chev{display:inline-block;transition:transform .15s;font-size:10px}',
    '.kavrel-sum[data-open="1"] .kavrel-sum-chev{transform:rotate(90deg)}',
    '.kavrel-sum-count{margin-left:auto;opacity:.7}',
    '.kavrel-sum[data-live="1"] .kavrel-sum-text{background:linear-gradient(90deg,currentColor 0%,rgba(127,127,127,.35) 50%,currentColor 100%);',
    'background-size:200% 100%;-webkit-background-clip:text;background-clip:text;-webkit-text-fill-color:transparent;',
    'animation:kavrel-shimmer 1.6s linear infinite}',
    '@keyframes kavrel-shimmer{from{background-position:200% 0}to{background-position:0 0}}',
    '[data-kavrel-mid="1"]{margin-left:10px!important;border-left:2px solid rgba(127,127,127,.35);padding-left:8px}',
    '[data-kavrel-final="1"][data-kavrel-open="0"] [data-variant="think"]{display:none!important}',
    '.zelqa-handoff{margin:6px 0;font-size:13px;opacity:.75}',
    'img.kavrel-fig{display:block;max-width:min(100%,720px);height:auto;margin:6px 0;border-radius:6px;cursor:zoom-in}',
    'img.kavrel-fig[data-zoom="1"]{max-width:100%;width:100%;cursor:zoom-out}',
  ].join('\n');

  function addStyle() {
    var style = document.createElement('style');
    style.setAttribute('data-kavrel-style', '');
    style.textContent = STYLE;
    (document.head || document.documentElement).appendChild(style);
  }

  // The grid's tracks, split at the top level only ("minmax(0, 1fr)" is one).
  function tracks(template) {
    var list = [];
    var depth = 0;
    var current = '';
    for (var i = 0; i < template.length; i += 1) {
      var c = template[i];
      if (c === '(') depth += 1;
      if (c === ')') depth -= 1;
      if (/\s/.test(c) && depth === 0) {
        if (current) list.push(current);
        current = '';
      } else {
        current += c;
      }
    }
    if (current) list.push(current);
    return list;
  }

  // The side bar's column stays at nothing, whatever the interface sets.
  function holdFrame(frame) {
    var fix = function () {
      var inline = frame.style.gridTemplateColumns;
      var template = inline || getComputedStyle(frame).gridTemplateColumns;
      if (!template || template === 'none' || template.indexOf('0px') === 0) return;
      var list = tracks(template);
      // From the computed form only sizes are known: the last track keeps
      // taking the free width.
      if (!inline && list.length > 1) list[list.length - 1] = 'minmax(0, 1fr)';
      list[0] = '0px';
      frame.style.gridTemplateColumns = list.join(' ');
    };
    fix();
    new MutationObserver(fix).observe(frame, { attributes: true, attributeFilter: ['style'] });
  }

  function watchFrame() {
    var frame = document.querySelector('[class*="_frame"]');
    if (frame) holdFrame(frame);
    else setTimeout(watchFrame, 200);
  }

  function hideHeader() {
    var crumbs = document.querySelectorAll('[class*="_crumbs"]');
    for (var i = 0; i < crumbs.length; i += 1) {
      if (crumbs[i].closest('[class*="_message"], [data-chat-flow-kind], ' + MARKDOWN)) continue;
      var header = crumbs[i].closest('[class*="_header"]');
      if (header) setAttr(header, 'data-kavrel-hidden', '1');
    }
  }

  function markHandoffs(column) {
    var items = column.querySelectorAll('[data-chat-flow-kind="user"]');
    for (var i = 0; i < items.length; i += 1) {
      var item = items[i];
      var said = item.textContent.trim();
      if (said.indexOf(HANDOFF_PREFIX) !== 0 || said.indexOf(HANDOFF_TOOL) === -1) continue;
      setAttr(item, 'data-zelqa-internal-handoff', '1');
      var note = item.previousElementSibling;
      if (!note || !note.classList.contains('zelqa-handoff')) {
        note = document.createElement('div');
        note.className = 'zelqa-handoff';
        item.before(note);
      }
      setText(note, text('已选择服务器，请查看可用资源并协助后续分析。', 'Server selected. Check available resources and continue the analysis.'));
    }
    var notes = column.querySelectorAll('.zelqa-handoff');
    for (var j = 0; j < notes.length; j += 1) {
      var next = notes[j].nextElementSibling;
      if (!next || !next.hasAttribute('data-zelqa-internal-handoff')) notes[j].remove();
    }
  }

  var TURN_MARKS = ['data-kavrel-mid', 'data-kavrel-hidden', 'data-kavrel-final', 'data-kavrel-open'];

  function clearMarks(node) {
    for (var i = 0; i < TURN_MARKS.length; i += 1) setAttr(node, TURN_MARKS[i], null);
  }

  function summaryRow(column, key) {
    var rows = column.querySelectorAll('.kavrel-sum');
    for (var i = 0; i < rows.length; i += 1) {
      if (rows[i].getAttribute('data-turn') === key) return rows[i];
    }
    var row = document.createElement('div');
    row.className = 'kavrel-sum';
    row.setAttribute('role', 'button');
    row.setAttribute('data-turn', key);
    var chevron = document.createElement('span');
    chevron.className = 'kavrel-sum-chev';
    chevron.textContent = '▶';
    var label = document.createElement('span');
    label.className = 'kavrel-sum-text';
    var count = document.createElement('span');
    count.className = 'kavrel-sum-count';
    row.append(chevron, label, count);
    row.addEventListener('click', function () {
      if (openTurns.has(key)) openTurns.delete(key);
      else openTurns.add(key);
      redraw();
    });
    return row;
  }

  // One turn, from its "user" item to its end: the middle steps fold under
  // the summary row; a finished turn's closing answer stays outside.
  function drawTurn(column, turn, streaming, rows) {
    var steps = turn.steps;
    var last = steps[steps.length - 1];
    var final = null;
    if (turn.ended && last && last.getAttribute('data-chat-flow-kind') === 'assistant-step' && last.querySelector(MARKDOWN)) {
      final = last;
    }
    var middle = steps.filter(function (step) { return step !== final; });
    var open = openTurns.has(turn.key);
    if (final) {
      setAttr(final, 'data-kavrel-mid', null);
      setAttr(final, 'data-kavrel-hidden', null);
      setAttr(final, 'data-kavrel-final', '1');
      setAttr(final, 'data-kavrel-open', open ? '1' : '0');
    }
    if (middle.length === 0) return;
    var thinks = 0;
    var tools = 0;
    middle.forEach(function (step) {
      if (step.getAttribute('data-chat-flow-kind') === 'tool-call') tools += 1;
      else thinks += 1;
      setAttr(step, 'data-kavrel-final', null);
      setAttr(step, 'data-kavrel-open', null);
      setAttr(step, 'data-kavrel-mid', '1');
      setAttr(step, 'data-kavrel-hidden', open ? '0' : '1');
    });
    var live = !turn.ended && streaming;
    var row = summaryRow(column, turn.key);
    if (row.nextElementSibling !== middle[0]) middle[0].before(row);
    rows.add(row);
    setAttr(row, 'data-open', open ? '1' : '0');
    setAttr(row, 'data-live', live ? '1' : '0');
    setAttr(row, 'aria-expanded', open ? 'true' : 'false');
    if (live) {
      setText(row.children[1], text('Zelqa 正在处理，请稍候…', 'Zelqa is working. Please wait…'));
      setText(row.children[2], text(tools + ' 次工具操作', tools + ' tool operations'));
    } else {
      setText(row.children[1], text(
        '执行记录（思考记录 ' + thinks + ' 条 · 工具操作 ' + tools + ' 次）· 点开查看过程',
        'Execution record (' + thinks + ' reasoning entries · ' + tools + ' tool operations) · View details'));
      setText(row.children[2], '');
    }
  }

  function fold(column) {
    var rows = column.querySelectorAll('.kavrel-sum');
    // The interface groups its own flow: nothing of ours stays in it.
    if (column.querySelector('[data-slot="conversation.chat.flow"]')) {
      for (var r = 0; r < rows.length; r += 1) rows[r].remove();
      var marked = column.querySelectorAll('[data-kavrel-mid], [data-kavrel-hidden], [data-kavrel-final], [data-kavrel-open]');
      for (var m = 0; m < marked.length; m += 1) clearMarks(marked[m]);
      var answers = column.querySelectorAll('[data-chat-flow-kind="assistant-step"]');
      for (var a = 0; a < answers.length; a += 1) {
        if (answers[a].querySelector(MARKDOWN)) setAttr(answers[a], 'data-kavrel-final', '1');
      }
      return;
    }
    var streaming = document.querySelector('[data-streaming="true"], [data-state="running"]') !== null;
    var items = Array.prototype.filter.call(column.children, function (child) {
      return child.hasAttribute('data-chat-flow-kind');
    });
    var kept = new Set();
    var turn = null;
    var finish = function (ended) {
      if (!turn) return;
      turn.ended = ended;
      drawTurn(column, turn, streaming, kept);
      turn = null;
    };
    items.forEach(function (item, index) {
      var kind = item.getAttribute('data-chat-flow-kind');
      if (kind === 'user') {
        finish(true);
        turn = { key: item.getAttribute('data-chat-flow-key') || String(index), steps: [] };
        clearMarks(item);
      } else if (kind === 'turn-tail') {
        finish(true);
      } else if ((kind === 'assistant-step' || kind === 'tool-call') && turn) {
        clearMarks(item);
        turn.steps.push(item);
      }
    });
    finish(false);
    for (var i = 0; i < rows.length; i += 1) {
      if (!kept.has(rows[i])) rows[i].remove();
    }
  }

  function projectFolder() {
    var crumb = document.querySelector('[class*="_crumbCurrent"]');
    var ws = window.__kavrel && window.__kavrel.ws;
    if (!crumb || !ws || typeof ws !== 'object') return null;
    var folder = ws[crumb.textContent.trim()];
    return typeof folder === 'string' && folder !== '' ? folder.replace(/\/+$/, '') : null;
  }

  function imageAddress(files, name) {
    var path = name.replace(/\\/g, '/');
    if (!/^[A-Za-z]:\//.test(path) && path.charAt(0) !== '/') {
      path = path.replace(/^\.\//, '');
      var folder = projectFolder();
      // Without a folder the server looks the name up in its folders.
      path = folder ? folder + '/' + path : path.split('/').pop();
    }
    return {
      key: path,
      src: files + '/' + encodeURIComponent(path).replace(/%2F/g, '/').replace(/%3A/g, ':'),
    };
  }

  function alreadyShown(markdown, address) {
    var images = markdown.querySelectorAll('img');
    for (var i = 0; i < images.length; i += 1) {
      if (images[i].getAttribute('src') === address.src || images[i].getAttribute('data-src-key') === address.key) return true;
    }
    return false;
  }

  function anchorFor(node) {
    var table = node.closest('table');
    var block = table || node.closest('p, li, h1, h2, h3, h4, h5, h6, blockquote') || node;
    while (block.nextElementSibling && block.nextElementSibling.classList.contains('kavrel-fig')) {
      block = block.nextElementSibling;
    }
    return block;
  }

  function thumbnails() {
    var files = window.__kavrel && window.__kavrel.files;
    if (typeof files !== 'string' || files === '') return;
    var finals = document.querySelectorAll('[data-kavrel-final="1"] ' + MARKDOWN);
    for (var f = 0; f < finals.length; f += 1) {
      var markdown = finals[f];
      var named = markdown.querySelectorAll('code, a');
      for (var i = 0; i < named.length; i += 1) {
        var node = named[i];
        if (node.hasAttribute('data-kavrel-img')) continue;
        if (node.tagName === 'CODE' && node.closest('pre')) continue;
        node.setAttribute('data-kavrel-img', '1');
        var name = node.textContent.trim();
        if (Array.from(name).length > MAX_IMAGE_NAME || !IMAGE_NAME.test(name)) continue;
        var address = imageAddress(files, name);
        if (alreadyShown(markdown, address)) continue;
        var image = document.createElement('img');
        image.className = 'kavrel-fig';
        image.loading = 'lazy';
        image.alt = name;
        image.setAttribute('data-src-key', address.key);
        image.addEventListener('error', function () { this.remove(); });
        image.addEventListener('click', function () {
          this.setAttribute('data-zoom', this.getAttribute('data-zoom') === '1' ? '0' : '1');
        });
        image.src = address.src;
        anchorFor(node).after(image);
      }
    }
  }

  function redraw() {
    scheduled = false;
    try {
      hideHeader();
      var column = document.querySelector('[data-chat-flow], [class*="_column"]');
      if (column) {
        markHandoffs(column);
        fold(column);
      }
      thumbnails();
    } catch (error) {
      console.warn('kavrel collapse', error);
    }
  }

  function schedule() {
    if (scheduled) return;
    scheduled = true;
    requestAnimationFrame(redraw);
  }

  window.addEventListener('zelqa-reasoning', function (event) {
    var wanted = event.detail && event.detail.language;
    if ((wanted === 'en' || wanted === 'zh') && wanted !== (english() ? 'en' : 'zh')) {
      language = wanted;
      if (document.body) schedule();
    }
  });

  function start() {
    addStyle();
    watchFrame();
    new MutationObserver(schedule).observe(document.body, {
      childList: true, subtree: true, attributes: true, attributeFilter: ['data-state', 'data-streaming'],
    });
    redraw();
  }

  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', start);
  else start();
})();

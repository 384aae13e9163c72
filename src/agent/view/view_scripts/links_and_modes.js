// Ways from the agent's interface back to the desktop: a link to top up
// where the balance ran out, a link to refine a figure the files server
// shows, the "@知识库" button, and the reasoning-mode menu. The links lead to
// loopback paths that the view's navigation filter turns into events of the
// desktop's front end.
(function () {
  'use strict';
  if (window.__zelqaLinksAndModes) return;
  Object.defineProperty(window, '__zelqaLinksAndModes', { value: true });

  var BALANCE_MARKS = ['BALANCE_INSUFFICIENT', '余额不足，请前往账号与支付'];
  var FIGURE_FILE = /\.(svg|png|jpe?g|webp)$/i;
  var LEVELS = ['none', 'low', 'high', 'max'];
  var NAMES = {
    none: ['不思考', 'Off'], low: ['低', 'Low'], high: ['中', 'Medium'], max: ['高', 'High'],
  };
  var TEXTS = {
    none: ['关闭思考模式，直接生成回答，适合简单问答。', 'Disables thinking and answers directly, suitable for simple questions.'],
    low: ['优先响应速度，适合简单任务与快速问答。', 'Prioritizes response speed for simple tasks and quick questions.'],
    high: ['思考强度越高，通常会消耗更多 Token。', 'Higher thinking intensity generally uses more tokens.'],
    max: ['思考更充分，通常消耗更多 Token，响应时间也可能更长。', 'More thorough reasoning generally uses more tokens and may take longer to respond.'],
  };
  var MARGIN = 12;
  var GAP = 6;

  var state = {};
  var pending = false;
  var scheduled = false;
  var menu = null;
  var panel = null;
  var hovered = null;

  function english() {
    var language = state.language || (document.documentElement && document.documentElement.getAttribute('lang')) || navigator.language || '';
    return /^en/i.test(language);
  }

  function say(pair) { return english() ? pair[1] : pair[0]; }

  function addStyle() {
    var style = document.createElement('style');
    style.setAttribute('data-zelqa-style', '');
    style.textContent = [
      '[data-chat-flow-kind="system-prompt"],[data-chat-flow-kind="trajectory-system-message"]{display:none!important}',
      '.zelqa-billing-link{display:block;margin-top:8px;font-weight:600}',
      '.zelqa-figure-link{display:inline-block;margin:4px 0 8px;font-size:13px}',
      '[data-zelqa-knowledge],[data-zelqa-modes]{font:inherit;font-size:12px;padding:3px 8px;border-radius:6px;',
      'border:1px solid rgba(127,127,127,.35);background:transparent;color:inherit;cursor:pointer}',
      '[data-zelqa-modes][disabled]{opacity:.55;cursor:default}',
      '#zelqa-mode-menu,.zelqa-mode-panel{position:fixed;z-index:2147483000;box-sizing:border-box;border-radius:8px;',
      'border:1px solid rgba(127,127,127,.35);background:Canvas;color:CanvasText;box-shadow:0 6px 24px rgba(0,0,0,.25)}',
      '#zelqa-mode-menu{padding:4px;min-width:140px}',
      '#zelqa-mode-menu [role="menuitemradio"]{display:flex;width:100%;gap:8px;align-items:center;padding:6px 10px;border:0;',
      'border-radius:6px;background:transparent;color:inherit;font:inherit;font-size:13px;text-align:left;cursor:pointer}',
      '#zelqa-mode-menu [role="menuitemradio"]:hover,#zelqa-mode-menu [role="menuitemradio"]:focus{background:rgba(127,127,127,.15);outline:none}',
      '#zelqa-mode-menu [aria-checked="true"]{font-weight:600}',
      '.zelqa-mode-note{margin-left:auto;opacity:.6;font-size:12px}',
      '.zelqa-mode-panel{padding:8px 10px;max-width:260px;font-size:12px;line-height:1.5}',
    ].join('\n');
    (document.head || document.documentElement).appendChild(style);
  }

  function billingLinks() {
    var holders = document.querySelectorAll('[role="alert"], [data-chat-flow-kind]');
    for (var i = 0; i < holders.length; i += 1) {
      var holder = holders[i];
      if (holder.hasAttribute('data-zelqa-billing')) continue;
      var said = holder.textContent;
      if (!BALANCE_MARKS.some(function (mark) { return said.indexOf(mark) !== -1; })) continue;
      holder.setAttribute('data-zelqa-billing', '1');
      var link = document.createElement('a');
      link.className = 'zelqa-billing-link';
      link.href = location.origin + '/__zelqa_billing';
      link.textContent = '余额不足 · 前往充值 / 订阅';
      holder.appendChild(link);
    }
  }

  // The file behind an address of the local files server, or null.
  function servedFile(source) {
    var url;
    try {
      url = new URL(source, location.href);
    } catch (error) {
      return null;
    }
    if (url.hostname !== '127.0.0.1') return null;
    var match = /^\/f\/[^/]+\/(.+)$/.exec(url.pathname);
    if (!match) return null;
    try {
      return decodeURIComponent(match[1]);
    } catch (error) {
      return null;
    }
  }

  function figureLinks() {
    var images = document.querySelectorAll('img');
    for (var i = 0; i < images.length; i += 1) {
      var image = images[i];
      if (image.hasAttribute('data-zelqa-figure-link')) continue;
      var file = servedFile(image.getAttribute('src') || '');
      if (file === null || !FIGURE_FILE.test(file)) continue;
      // A thumbnail that fails removes itself; only a loaded one gets a link.
      if (!image.complete) {
        image.addEventListener('load', schedule, { once: true });
        continue;
      }
      if (image.naturalWidth === 0) continue;
      image.setAttribute('data-zelqa-figure-link', '1');
      var link = document.createElement('a');
      link.className = 'zelqa-figure-link';
      link.href = location.origin + '/__zelqa_figure?path=' + encodeURIComponent(file);
      link.textContent = '打开精修 / 插入论文拼图';
      (image.closest('a') || image).after(link);
    }
  }

  function hasClassEnding(node, suffix) {
    var names = typeof node.className === 'string' ? node.className.split(/\s+/) : [];
    return names.some(function (name) { return name.length > suffix.length && name.slice(-suffix.length) === suffix; });
  }

  function toolBar() {
    var card = document.querySelector('[data-composer-card]');
    if (!card) return null;
    var all = card.querySelectorAll('*');
    var suffixes = ['_modes', '_tools'];
    for (var s = 0; s < suffixes.length; s += 1) {
      for (var i = 0; i < all.length; i += 1) {
        if (hasClassEnding(all[i], suffixes[s])) return all[i];
      }
    }
    return null;
  }

  function editor() {
    var card = document.querySelector('[data-composer-card]');
    return card && card.querySelector('[contenteditable="true"]');
  }

  function knowledgeButton(bar) {
    var button = bar.querySelector('[data-zelqa-knowledge]');
    if (!button) {
      button = document.createElement('button');
      button.type = 'button';
      button.setAttribute('data-zelqa-knowledge', '1');
      button.textContent = '@知识库';
      // The editor keeps the focus and the caret where they are.
      button.addEventListener('mousedown', function (event) { event.preventDefault(); });
      button.addEventListener('click', function () {
        var target = editor();
        if (!target) return;
        target.focus();
        // As typed text, so the editor's own undo history holds it.
        document.execCommand('insertText', false, '@知识库 ');
      });
      bar.appendChild(button);
    }
    var title = english() ? 'Search knowledge in this conversation. Use @关闭知识库 to stop.'
      : '在本对话中检索知识库；发送 @关闭知识库 可停止连续检索';
    if (button.title !== title) button.title = title;
  }

  function offered() {
    var levels = Array.isArray(state.levels) ? state.levels : [];
    return LEVELS.filter(function (level) { return levels.indexOf(level) !== -1; });
  }

  function menuWanted() {
    return typeof state.sessionId === 'string' && state.sessionId !== '' &&
      (offered().length > 0 || (typeof state.error === 'string' && state.error !== ''));
  }

  function triggerValue() {
    if (offered().indexOf(state.selected) !== -1) return say(NAMES[state.selected]);
    return say(['暂不可用', 'Unavailable']);
  }

  function trigger() { return document.querySelector('[data-zelqa-modes]'); }

  function drawTrigger(bar) {
    var root = trigger();
    if (root && root.parentElement !== bar) {
      root.remove();
      root = null;
    }
    if (!menuWanted()) {
      if (root) root.remove();
      closeMenu(false);
      return;
    }
    if (!root) {
      root = document.createElement('button');
      root.type = 'button';
      root.setAttribute('data-zelqa-modes', '1');
      root.setAttribute('aria-haspopup', 'menu');
      root.addEventListener('click', function () {
        if (menu) closeMenu(false);
        else openMenu(false);
      });
      root.addEventListener('keydown', function (event) {
        if (event.key !== 'ArrowDown' && event.key !== 'ArrowUp') return;
        event.preventDefault();
        openMenu(true);
      });
      bar.appendChild(root);
    }
    var label = say(['推理模式', 'Reasoning mode']) + ' · ' + triggerValue();
    if (root.textContent !== label) root.textContent = label;
    root.disabled = pending;
    root.setAttribute('aria-expanded', menu ? 'true' : 'false');
  }

  function describe() {
    if (!panel) return;
    var text;
    if (typeof state.error === 'string' && state.error !== '') text = state.error;
    else if (state.busy) text = say(['正在切换思考强度…', 'Switching…']);
    else if (hovered) text = say(TEXTS[hovered]);
    else text = '';
    panel.textContent = text;
    panel.hidden = text === '';
    place();
  }

  function items() {
    return menu ? Array.prototype.slice.call(menu.querySelectorAll('[role="menuitemradio"]')) : [];
  }

  function choose(level) {
    var session = state.sessionId;
    if (level === state.selected || state.busy || pending || offered().indexOf(level) === -1) {
      closeMenu(true);
      return;
    }
    closeMenu(false);
    pending = true;
    var root = trigger();
    if (root) root.disabled = true;
    location.href = location.origin + '/__zelqa_mode?session=' + encodeURIComponent(session) + '&effort=' + level;
  }

  function openMenu(focusItem) {
    var root = trigger();
    if (!root || root.disabled) return;
    closeMenu(false);
    menu = document.createElement('div');
    menu.id = 'zelqa-mode-menu';
    menu.setAttribute('role', 'menu');
    offered().forEach(function (level) {
      var item = document.createElement('button');
      item.type = 'button';
      item.setAttribute('role', 'menuitemradio');
      item.setAttribute('data-level', level);
      item.setAttribute('aria-checked', level === state.selected ? 'true' : 'false');
      item.tabIndex = -1;
      var name = document.createElement('span');
      name.textContent = say(NAMES[level]);
      item.appendChild(name);
      if (level === 'low') {
        var note = document.createElement('span');
        note.className = 'zelqa-mode-note';
        note.textContent = say(['默认', 'Default']);
        item.appendChild(note);
      }
      item.addEventListener('mouseenter', function () { hovered = level; describe(); });
      item.addEventListener('focus', function () { hovered = level; describe(); });
      item.addEventListener('click', function () { choose(level); });
      menu.appendChild(item);
    });
    menu.addEventListener('keydown', onMenuKey);
    panel = document.createElement('div');
    panel.className = 'zelqa-mode-panel';
    panel.setAttribute('role', 'note');
    document.body.append(menu, panel);
    root.setAttribute('aria-expanded', 'true');
    hovered = null;
    describe();
    if (focusItem) {
      var list = items();
      var selected = list.filter(function (item) { return item.getAttribute('aria-checked') === 'true'; })[0];
      if (selected || list[0]) (selected || list[0]).focus();
    }
  }

  function closeMenu(focusTrigger) {
    if (menu) menu.remove();
    if (panel) panel.remove();
    menu = null;
    panel = null;
    hovered = null;
    var root = trigger();
    if (root) {
      root.setAttribute('aria-expanded', 'false');
      if (focusTrigger) root.focus();
    }
  }

  function onMenuKey(event) {
    var list = items();
    var at = list.indexOf(document.activeElement);
    var next = null;
    if (event.key === 'ArrowDown') next = list[(at + 1) % list.length];
    else if (event.key === 'ArrowUp') next = list[(at - 1 + list.length) % list.length];
    else if (event.key === 'Home') next = list[0];
    else if (event.key === 'End') next = list[list.length - 1];
    else if (event.key === 'Escape' || event.key === 'Tab') {
      event.preventDefault();
      closeMenu(true);
      return;
    } else {
      return;
    }
    event.preventDefault();
    if (next) next.focus();
  }

  function clamp(value, low, high) { return Math.max(low, Math.min(value, high)); }

  // Below the trigger when it fits, else above; the description beside the
  // menu, or above or below it without room; both inside the window.
  function place() {
    var root = trigger();
    if (!menu || !root) return;
    var width = window.innerWidth;
    var height = window.innerHeight;
    var anchor = root.getBoundingClientRect();
    var box = menu.getBoundingClientRect();
    var top = anchor.bottom + GAP + box.height <= height - MARGIN ? anchor.bottom + GAP : anchor.top - GAP - box.height;
    top = clamp(top, MARGIN, Math.max(MARGIN, height - MARGIN - box.height));
    var left = clamp(anchor.left, MARGIN, Math.max(MARGIN, width - MARGIN - box.width));
    menu.style.top = top + 'px';
    menu.style.left = left + 'px';
    if (!panel || panel.hidden) return;
    var note = panel.getBoundingClientRect();
    var panelLeft;
    var panelTop = top;
    if (left + box.width + GAP + note.width <= width - MARGIN) {
      panelLeft = left + box.width + GAP;
    } else if (left - GAP - note.width >= MARGIN) {
      panelLeft = left - GAP - note.width;
    } else {
      panelLeft = left;
      panelTop = top - GAP - note.height >= MARGIN ? top - GAP - note.height : top + box.height + GAP;
    }
    panel.style.left = clamp(panelLeft, MARGIN, Math.max(MARGIN, width - MARGIN - note.width)) + 'px';
    panel.style.top = clamp(panelTop, MARGIN, Math.max(MARGIN, height - MARGIN - note.height)) + 'px';
  }

  function redraw() {
    scheduled = false;
    billingLinks();
    figureLinks();
    var bar = toolBar();
    if (bar) {
      knowledgeButton(bar);
      drawTrigger(bar);
    } else {
      closeMenu(false);
    }
  }

  function schedule() {
    if (scheduled) return;
    scheduled = true;
    requestAnimationFrame(redraw);
  }

  window.addEventListener('zelqa-reasoning', function (event) {
    state = event.detail && typeof event.detail === 'object' ? event.detail : {};
    pending = false;
    if (!document.body) return;
    redraw();
    if (menu) {
      var keep = items().indexOf(document.activeElement) !== -1;
      openMenu(keep);
    }
  });

  function start() {
    addStyle();
    new MutationObserver(schedule).observe(document.body, { childList: true, subtree: true });
    document.addEventListener('pointerdown', function (event) {
      if (!menu) return;
      var target = event.target;
      if (menu.contains(target) || (panel && panel.contains(target))) return;
      var root = trigger();
      if (root && root.contains(target)) return;
      closeMenu(false);
    }, true);
    window.addEventListener('resize', place);
    window.addEventListener('scroll', place, true);
    redraw();
  }

  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', start);
  else start();
})();

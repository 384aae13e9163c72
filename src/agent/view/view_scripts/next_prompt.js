// The suggested next prompt, shown faintly in the empty composer: Tab puts
// it into the editor (it is never sent from here), Escape hides it until the
// suggestion's revision changes.
(function () {
  'use strict';
  if (window.__zelqaNextPrompt) return;
  Object.defineProperty(window, '__zelqaNextPrompt', { value: true });

  var MAX_PROMPT = 120;
  var OVERLAY_ID = 'zelqa-next-prompt';
  var WATCHED = ['contenteditable', 'data-phase', 'data-state', 'aria-expanded', 'aria-disabled', 'data-zelqa-chat-running'];

  var state = {};
  var dismissed = null;
  var composing = false;
  var scheduled = false;
  // What the ghost shows now: { prompt, identity, editor }, or null.
  var shown = null;

  function english() {
    var language = state.language || (document.documentElement && document.documentElement.getAttribute('lang')) || navigator.language || 'en';
    return !/^zh/i.test(language);
  }

  function usable(suggestion) {
    if (!suggestion || typeof suggestion !== 'object') return false;
    if (suggestion.sessionId !== state.sessionId || typeof suggestion.revision !== 'string') return false;
    var prompt = suggestion.prompt;
    if (typeof prompt !== 'string' || prompt.trim() === '' || Array.from(prompt).length > MAX_PROMPT) return false;
    return !/[<>\u0000-\u001f\u007f-\u009f\u2028\u2029]/.test(prompt);
  }

  function visible(node) {
    return node.getClientRects().length > 0 && getComputedStyle(node).visibility !== 'hidden';
  }

  function somethingOpen() {
    var open = document.querySelectorAll('[role="listbox"], [role="menu"], [data-state="running"]');
    for (var i = 0; i < open.length; i += 1) {
      if (visible(open[i])) return true;
    }
    return false;
  }

  function empty(editor) {
    if (editor.querySelector('img, [contenteditable="false"]')) return false;
    return editor.textContent.replace(/[\u200b\n]/g, '') === '';
  }

  // The editor the ghost may stand over now, or null.
  function target(suggestion) {
    var card = document.querySelector('[data-composer-card]');
    var editor = card && card.querySelector('[contenteditable="true"]');
    if (!editor || !editor.isContentEditable) return null;
    if (editor.getAttribute('aria-disabled') === 'true' || editor.getAttribute('data-phase') !== 'plain') return null;
    if (card.getAttribute('data-zelqa-chat-running') !== 'false') return null;
    if (!card.querySelector('[data-composer-placeholder]')) return null;
    if (!empty(editor) || composing || somethingOpen()) return null;
    if (suggestion.sessionId + ':' + suggestion.revision === dismissed) return null;
    return editor;
  }

  function hide() {
    var overlay = document.getElementById(OVERLAY_ID);
    if (overlay) overlay.remove();
    if (shown && shown.editor.getAttribute('data-zelqa-ghost-active') === 'true') {
      shown.editor.removeAttribute('data-zelqa-ghost-active');
    }
    shown = null;
  }

  function show(editor, suggestion) {
    var overlay = document.getElementById(OVERLAY_ID);
    if (!overlay) {
      overlay = document.createElement('div');
      overlay.id = OVERLAY_ID;
      overlay.setAttribute('aria-hidden', 'true');
      document.body.appendChild(overlay);
    }
    var text = suggestion.prompt + '  ' + (english() ? 'Tab to use · Esc to dismiss' : 'Tab 采用 · Esc 隐藏');
    if (overlay.textContent !== text) overlay.textContent = text;
    var look = getComputedStyle(editor);
    var box = editor.getBoundingClientRect();
    var style = {
      position: 'fixed', zIndex: '2147482000', pointerEvents: 'none', opacity: '0.43', overflow: 'hidden',
      whiteSpace: 'pre-wrap', boxSizing: 'border-box', margin: '0',
      left: box.left + 'px', top: box.top + 'px', width: box.width + 'px', height: box.height + 'px',
      font: look.font, color: look.color, lineHeight: look.lineHeight, letterSpacing: look.letterSpacing,
      paddingTop: look.paddingTop, paddingRight: look.paddingRight, paddingBottom: look.paddingBottom, paddingLeft: look.paddingLeft,
    };
    Object.keys(style).forEach(function (name) {
      if (overlay.style[name] !== style[name]) overlay.style[name] = style[name];
    });
    if (editor.getAttribute('data-zelqa-ghost-active') !== 'true') editor.setAttribute('data-zelqa-ghost-active', 'true');
    shown = { prompt: suggestion.prompt, identity: suggestion.sessionId + ':' + suggestion.revision, editor: editor };
  }

  function evaluate() {
    scheduled = false;
    var suggestion = state.suggestion;
    var editor = usable(suggestion) ? target(suggestion) : null;
    if (shown && shown.editor !== editor) hide();
    if (editor) show(editor, suggestion);
    else hide();
  }

  function schedule() {
    if (scheduled) return;
    scheduled = true;
    requestAnimationFrame(evaluate);
  }

  function onKey(event) {
    if (!shown || event.isComposing) return;
    var plain = !event.shiftKey && !event.ctrlKey && !event.altKey && !event.metaKey;
    if (event.key === 'Tab' && plain) {
      event.preventDefault();
      event.stopImmediatePropagation();
      var ghost = shown;
      dismissed = ghost.identity;
      hide();
      ghost.editor.focus();
      // As typed text: the editor's undo history and its own input handling see it.
      document.execCommand('insertText', false, ghost.prompt);
      schedule();
    } else if (event.key === 'Escape') {
      event.preventDefault();
      event.stopImmediatePropagation();
      dismissed = shown.identity;
      hide();
    }
  }

  window.addEventListener('zelqa-reasoning', function (event) {
    state = event.detail && typeof event.detail === 'object' ? event.detail : {};
    if (document.body) schedule();
  });

  function start() {
    var style = document.createElement('style');
    style.setAttribute('data-zelqa-style', '');
    style.textContent = '[data-composer-card]:has([data-zelqa-ghost-active="true"]) [data-composer-placeholder]{visibility:hidden!important}';
    (document.head || document.documentElement).appendChild(style);
    window.addEventListener('keydown', onKey, true);
    document.addEventListener('input', schedule, true);
    document.addEventListener('focusin', schedule, true);
    document.addEventListener('compositionstart', function () { composing = true; schedule(); }, true);
    document.addEventListener('compositionend', function () { composing = false; schedule(); }, true);
    window.addEventListener('resize', schedule);
    window.addEventListener('scroll', schedule, true);
    new MutationObserver(function (records) {
      var overlay = document.getElementById(OVERLAY_ID);
      var outside = records.some(function (record) {
        if (overlay && (record.target === overlay || overlay.contains(record.target))) return false;
        if (record.type !== 'childList') return true;
        var nodes = Array.prototype.slice.call(record.addedNodes).concat(Array.prototype.slice.call(record.removedNodes));
        return nodes.length === 0 || nodes.some(function (node) { return node.id !== OVERLAY_ID; });
      });
      if (outside) schedule();
    }).observe(document.body, { childList: true, subtree: true, attributes: true, attributeFilter: WATCHED });
    evaluate();
  }

  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', start);
  else start();
})();

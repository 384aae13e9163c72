// "文献知识库" → "文献问答": the sessions on the left; on the right the open
// session's questions and answers, the answer being streamed, and the
// question box.
import { useEffect, useLayoutEffect, useRef, useState } from 'preact/hooks';
import { cloudQa } from '../../bridge/knowledge';
import { CommandError, failureText } from '../../bridge/native';
import { useT } from '../../i18n';
import { Button, IconButton, Notice } from '../../ui/controls';
import { PaneHeader } from '../settings/common';
import { AnswerImage } from './AnswerImage';
import {
  answerImages,
  answerProse,
  applyEvent,
  draftToOffer,
  newAnswer,
  newSessionTitle,
  questionFailure,
  questionFits,
  questionTitle,
  readFinal,
  readMessages,
  readSession,
  readSessions,
} from './qa_model';
import type { Draft, LiveAnswer, QaMessage, QaSession, QaSource } from './qa_model';

type Mode = 'chat' | 'search';

const sourcesBlock = (sources: QaSource[]) => [{ type: 'sources', items: sources }];

// A new random request id per question.
const requestId = () => crypto.randomUUID();

// Calls the view once per animation frame at most: a stream of small
// events changes the answer thousands of times, the screen only needs the last.
function useFrameRefresh(): () => void {
  const [, setTick] = useState(0);
  const pending = useRef(false);
  return () => {
    if (pending.current) return;
    pending.current = true;
    requestAnimationFrame(() => {
      pending.current = false;
      setTick((tick) => tick + 1);
    });
  };
}

export function KnowledgePane() {
  const t = useT();
  const [sessions, setSessions] = useState<QaSession[] | undefined>(undefined);
  const [listError, setListError] = useState<string | undefined>(undefined);
  const [openId, setOpenId] = useState<string | undefined>(undefined);
  const [messages, setMessages] = useState<QaMessage[]>([]);
  const [openError, setOpenError] = useState<string | undefined>(undefined);
  const [draft, setDraft] = useState<Draft | undefined>(undefined);
  const [draftNote, setDraftNote] = useState<string | undefined>(undefined);
  const [question, setQuestion] = useState('');
  const [mode, setMode] = useState<Mode>('chat');
  const [askError, setAskError] = useState<string | undefined>(undefined);
  const [searchNote, setSearchNote] = useState<string | undefined>(undefined);
  // The question under way (or the last one) and the session it belongs to.
  const live = useRef<{ answer: LiveAnswer; sessionId: string; stored: 'no' | 'yes' | 'failed' } | undefined>(undefined);
  const refresh = useFrameRefresh();
  const opened = useRef<string | undefined>(undefined);
  // The thread follows what arrives while the user is at its end, and leaves
  // them where they are once they scroll up to read.
  const thread = useRef<HTMLDivElement>(null);
  // What the box holds now: a send right after typing may come before the
  // typed text reached the state.
  const box = useRef<HTMLTextAreaElement>(null);
  const typed = () => box.current?.value ?? question;
  const follow = useRef(true);
  useLayoutEffect(() => {
    const element = thread.current;
    if (element && follow.current) element.scrollTop = element.scrollHeight;
  });

  const loadList = async () => {
    setListError(undefined);
    try {
      setSessions(readSessions(await cloudQa('list')));
    } catch (reason) {
      setSessions((old) => old ?? []);
      setListError(failureText(reason));
    }
  };

  useEffect(() => {
    void loadList();
  }, []);

  const openSession = async (id: string) => {
    opened.current = id;
    setOpenId(id);
    setMessages([]);
    setDraft(undefined);
    setDraftNote(undefined);
    setOpenError(undefined);
    setSearchNote(undefined);
    let read: QaMessage[];
    try {
      read = readMessages(await cloudQa('detail', { id }));
    } catch (reason) {
      if (opened.current === id) setOpenError(failureText(reason));
      return;
    }
    if (opened.current !== id) return;
    setMessages(read);
    // A draft that cannot be read is no draft.
    let offered: Draft | undefined;
    try {
      offered = draftToOffer(await cloudQa('local_drafts', { id }), read);
    } catch {
      offered = undefined;
    }
    // The answer shown live is the same answer: not offered twice.
    if (offered && live.current?.answer.id === offered.id && live.current.stored !== 'failed') offered = undefined;
    if (opened.current === id) setDraft(offered);
  };

  const createSession = async (title: string): Promise<string | undefined> => {
    const session = readSession(await cloudQa('create', { title }));
    if (!session) return undefined;
    setSessions((old) => [session, ...(old ?? []).filter((entry) => entry.id !== session.id)]);
    return session.id;
  };

  const startNew = async () => {
    setListError(undefined);
    try {
      const id = await createSession(newSessionTitle(new Date()));
      if (id) await openSession(id);
    } catch (reason) {
      setListError(failureText(reason));
    }
  };

  const remove = async (id: string) => {
    setListError(undefined);
    try {
      // The native side asks the user first.
      await cloudQa('delete', { id });
    } catch (reason) {
      const text = failureText(reason);
      if (text !== '已取消删除') setListError(text);
      return;
    }
    setSessions((old) => (old ?? []).filter((entry) => entry.id !== id));
    if (opened.current === id) {
      opened.current = undefined;
      setOpenId(undefined);
      setMessages([]);
      setDraft(undefined);
    }
  };

  const store = async (answer: LiveAnswer, sessionId: string) => {
    const entry = live.current;
    try {
      await cloudQa('message', { id: sessionId, role: 'assistant', text: answer.text, blocks: sourcesBlock(answer.sources) });
      if (entry) entry.stored = 'yes';
      if (opened.current === sessionId) {
        setMessages((old) => [...old, { id: answer.id, role: 'assistant', text: answer.text, sources: answer.sources }]);
      }
    } catch {
      if (entry) entry.stored = 'failed';
    }
    refresh();
  };

  const ask = async (asked: string) => {
    const text = asked.trim();
    if (!questionFits(text)) {
      setAskError(t('knowledge.ask.invalid'));
      return;
    }
    if (live.current?.answer.status === 'running') return;
    setAskError(undefined);
    setSearchNote(undefined);
    follow.current = true;
    let sessionId = opened.current;
    try {
      if (!sessionId) {
        sessionId = await createSession(questionTitle(text));
        if (!sessionId) throw new CommandError(t('knowledge.ask.noSession'));
        opened.current = sessionId;
        setOpenId(sessionId);
        setMessages([]);
        setDraft(undefined);
      }
      await cloudQa('message', { id: sessionId, role: 'user', text });
    } catch (reason) {
      setAskError(failureText(reason));
      return;
    }
    setQuestion('');
    setMessages((old) => [...old, { id: `u-${Date.now()}`, role: 'user', text, sources: [] }]);
    const id = requestId();
    const answer = newAnswer(id, text);
    const entry = { answer, sessionId, stored: 'no' as 'no' | 'yes' | 'failed' };
    live.current = entry;
    refresh();
    try {
      await cloudQa('begin', { requestId: id });
      const body = { question: text, requestId: id, sessionId };
      const record =
        mode === 'chat'
          ? await cloudQa('chat', body, (event) => {
              if (applyEvent(answer, event.event, event.payload)) refresh();
            })
          : await cloudQa('search', body);
      const final = readFinal(record);
      if (!final) throw new CommandError(t('knowledge.answer.refused'));
      answer.sources = final.sources;
      if (final.suggested.length) answer.suggested = final.suggested;
      if (mode === 'search') {
        answer.text = '';
        answer.status = 'complete';
        answer.suggested = [];
        setSearchNote(
          final.sources.length ? t('knowledge.search.found', { count: final.sources.length }) : t('knowledge.search.none'),
        );
        refresh();
        return;
      }
      answer.text = final.answer;
      answer.status = 'complete';
      if (!final.answer.trim()) {
        answer.error = t('knowledge.answer.empty');
        refresh();
        return;
      }
      refresh();
      await store(answer, sessionId);
    } catch (reason) {
      const failure = questionFailure(failureText(reason));
      answer.status = failure.cancelled ? 'cancelled' : 'failed';
      answer.error = failure.cancelled ? t('knowledge.answer.cancelled') : failure.text;
      refresh();
    }
  };

  const cancel = async () => {
    const entry = live.current;
    if (!entry || entry.answer.status !== 'running') return;
    try {
      await cloudQa('cancel', { requestId: entry.answer.requestId });
    } catch (reason) {
      setAskError(failureText(reason));
    }
  };

  const saveDraft = async () => {
    const id = opened.current;
    if (!draft || !id) return;
    setDraftNote(undefined);
    try {
      await cloudQa('message', { id, role: 'assistant', text: draft.text, blocks: sourcesBlock(draft.sources) });
      setMessages((old) => [...old, { id: draft.id, role: 'assistant', text: draft.text, sources: draft.sources }]);
      setDraft(undefined);
    } catch (reason) {
      setDraftNote(failureText(reason));
    }
  };

  const current = live.current && live.current.sessionId === openId ? live.current : undefined;
  const running = live.current?.answer.status === 'running';

  return (
    <section class="pane kb-pane" data-testid="knowledge-pane">
      <PaneHeader title={t('knowledge.title')} description={t('knowledge.qa')} />
      <div class="kb-body">
        <aside class="kb-sessions" aria-label={t('knowledge.sessions')}>
          <Button kind="secondary" icon="plus" block onClick={() => void startNew()} data-testid="kb-new">
            {t('knowledge.new')}
          </Button>
          {listError ? (
            <Notice kind="error" testId="kb-list-error">
              {listError}
            </Notice>
          ) : null}
          {sessions === undefined ? (
            <p class="kb-muted">{t('common.loading')}</p>
          ) : sessions.length === 0 ? (
            <p class="kb-muted">{t('knowledge.sessions.none')}</p>
          ) : (
            <ul class="kb-session-list" data-testid="kb-sessions">
              {sessions.map((session) => (
                <li key={session.id} class={session.id === openId ? 'kb-session is-open' : 'kb-session'}>
                  <button type="button" class="kb-session-open" aria-current={session.id === openId || undefined} onClick={() => void openSession(session.id)}>
                    {session.title || t('knowledge.untitled')}
                  </button>
                  <IconButton icon="trash" danger label={t('knowledge.delete')} onClick={() => void remove(session.id)} />
                </li>
              ))}
            </ul>
          )}
        </aside>
        <div class="kb-main">
          <div
            class="kb-thread selectable"
            data-testid="kb-thread"
            aria-live="polite"
            ref={thread}
            onScroll={(event) => {
              const element = event.currentTarget;
              follow.current = element.scrollHeight - element.scrollTop - element.clientHeight < 40;
            }}
          >
            {openError ? (
              <Notice kind="error" testId="kb-open-error">
                {openError}
              </Notice>
            ) : null}
            {draft ? (
              <div class="kb-draft" data-testid="kb-draft">
                <Notice kind="info">{t('knowledge.draft.restored')}</Notice>
                <AnswerBody text={draft.text} sources={draft.sources} sessionId={openId} />
                <div class="kb-row">
                  <Button onClick={() => void saveDraft()}>{t('knowledge.draft.save')}</Button>
                  <Button kind="secondary" onClick={() => setDraft(undefined)}>
                    {t('knowledge.draft.dismiss')}
                  </Button>
                </div>
                {draftNote ? <Notice kind="error">{draftNote}</Notice> : null}
              </div>
            ) : null}
            {messages.map((message) =>
              message.role === 'user' ? (
                <div key={message.id} class="kb-question">
                  {message.text}
                </div>
              ) : (
                <div key={message.id} class="kb-answer">
                  <AnswerBody text={message.text} sources={message.sources} sessionId={openId} />
                </div>
              ),
            )}
            {current && current.stored !== 'yes' ? (
              <LiveView
                entry={current}
                onRetryStore={() => void store(current.answer, current.sessionId)}
                onSuggest={(prompt) => setQuestion(prompt)}
              />
            ) : null}
            {current && current.stored === 'yes' && current.answer.suggested.length ? (
              <Suggestions prompts={current.answer.suggested} onPick={(prompt) => setQuestion(prompt)} />
            ) : null}
            {searchNote ? (
              <Notice kind="info" testId="kb-search-note">
                {searchNote}
              </Notice>
            ) : null}
          </div>
          <form
            class="kb-ask"
            onSubmit={(event) => {
              event.preventDefault();
              void ask(typed());
            }}
          >
            <textarea
              class="kb-question-input"
              ref={box}
              data-testid="kb-question"
              aria-label={t('knowledge.ask.label')}
              placeholder={t('knowledge.ask.placeholder')}
              value={question}
              rows={3}
              onInput={(event) => setQuestion((event.target as HTMLTextAreaElement).value)}
              onKeyDown={(event) => {
                if (event.key === 'Enter' && (event.ctrlKey || event.metaKey)) {
                  event.preventDefault();
                  void ask(typed());
                }
              }}
            />
            {askError ? (
              <Notice kind="error" testId="kb-ask-error">
                {askError}
              </Notice>
            ) : null}
            <div class="kb-row kb-ask-actions">
              <div class="st-choice" role="radiogroup" aria-label={t('knowledge.mode')}>
                {(['chat', 'search'] as const).map((value) => (
                  <button
                    key={value}
                    type="button"
                    role="radio"
                    aria-checked={mode === value}
                    class={mode === value ? 'st-choice-item is-selected' : 'st-choice-item'}
                    disabled={running}
                    onClick={() => setMode(value)}
                  >
                    {t(`knowledge.mode.${value}`)}
                  </button>
                ))}
              </div>
              {running ? (
                <Button kind="danger" onClick={() => void cancel()} data-testid="kb-cancel">
                  {t('knowledge.cancel')}
                </Button>
              ) : (
                <Button type="submit" icon="send" data-testid="kb-send">
                  {t('knowledge.send')}
                </Button>
              )}
            </div>
          </form>
        </div>
      </div>
    </section>
  );
}

function LiveView(props: {
  entry: { answer: LiveAnswer; stored: 'no' | 'yes' | 'failed'; sessionId: string };
  onRetryStore: () => void;
  onSuggest: (prompt: string) => void;
}) {
  const t = useT();
  const { answer } = props.entry;
  return (
    <div class="kb-answer kb-live" data-testid="kb-live" data-status={answer.status}>
      {answer.steps.length ? (
        <ol class="kb-steps" data-testid="kb-steps" aria-label={t('knowledge.steps')}>
          {answer.steps.map((step, index) => (
            <li key={index}>{step}</li>
          ))}
        </ol>
      ) : null}
      {answer.evidence.length ? (
        <div class="kb-evidence" data-testid="kb-evidence">
          <span class="kb-label">{t('knowledge.evidence', { count: answer.evidence.length })}</span>
          <ul>
            {answer.evidence.map((title) => (
              <li key={title}>{title}</li>
            ))}
          </ul>
        </div>
      ) : null}
      {answer.status === 'running' && !answer.text ? <p class="kb-muted">{t('knowledge.answer.waiting')}</p> : null}
      {answer.text || answer.sources.length ? (
        <AnswerBody text={answer.text} sources={answer.sources} sessionId={answer.status === 'complete' ? props.entry.sessionId : undefined} />
      ) : null}
      {answer.error ? (
        <Notice kind={answer.status === 'cancelled' ? 'info' : 'error'} testId="kb-answer-error">
          {answer.error}
        </Notice>
      ) : null}
      {props.entry.stored === 'failed' ? (
        <div class="kb-row" data-testid="kb-store-failed">
          <Notice kind="error">{t('knowledge.answer.notStored')}</Notice>
          <Button kind="secondary" onClick={props.onRetryStore}>
            {t('knowledge.answer.storeAgain')}
          </Button>
        </div>
      ) : null}
      {answer.status !== 'running' && answer.suggested.length ? <Suggestions prompts={answer.suggested} onPick={props.onSuggest} /> : null}
    </div>
  );
}

function Suggestions(props: { prompts: string[]; onPick: (prompt: string) => void }) {
  const t = useT();
  return (
    <div class="kb-suggested" data-testid="kb-suggested">
      <span class="kb-label">{t('knowledge.suggested')}</span>
      {props.prompts.map((prompt) => (
        <button key={prompt} type="button" class="kb-chip" onClick={() => props.onPick(prompt)}>
          {prompt}
        </button>
      ))}
    </div>
  );
}

// An answer's text as plain text (never as HTML), its figures and sources.
function AnswerBody(props: { text: string; sources: QaSource[]; sessionId: string | undefined }) {
  const t = useT();
  const images = answerImages(props.text);
  return (
    <>
      <div class="kb-text" data-testid="kb-answer-text">
        {answerProse(props.text)}
      </div>
      {images.length ? (
        <div class="kb-images">
          {images.map((url) => (
            <AnswerImage key={url} url={url} sessionId={props.sessionId} />
          ))}
        </div>
      ) : null}
      {props.sources.length ? (
        <div class="kb-sources" data-testid="kb-sources">
          <span class="kb-label">{t('knowledge.sources', { count: props.sources.length })}</span>
          <ol>
            {props.sources.map((source, index) => (
              <li key={source.id || index}>
                <span class="kb-source-title">{source.title || source.doi || source.url}</span>
                {source.doi ? <span class="kb-source-meta">DOI {source.doi}</span> : null}
                {source.pmid ? <span class="kb-source-meta">PMID {source.pmid}</span> : null}
                {source.snippet ? <span class="kb-source-snippet">{source.snippet}</span> : null}
              </li>
            ))}
          </ol>
        </div>
      ) : null}
    </>
  );
}

// The consent box in front of the SMS and WeChat flows: the forms ask
// `confirm()` before their first call to the hub; an unticked box asks the
// user in a dialog instead, and agreeing there ticks the box.
import type { JSX } from 'preact';
import { useCallback, useEffect, useRef, useState } from 'preact/hooks';
import { useT } from '../i18n';
import { ConfirmDialog } from '../ui/confirm_dialog';
import { Checkbox } from '../ui/controls';

export interface Consent {
  agreed: boolean;
  setAgreed: (agreed: boolean) => void;
  // Stable for the life of the gate, so a form may keep it in its effects.
  confirm: () => Promise<boolean>;
  // The question, while one is open.
  asking: boolean;
  answer: (agreed: boolean) => void;
}

export function useConsent(): Consent {
  const [agreed, setAgreedState] = useState(false);
  const [asking, setAsking] = useState(false);
  const agreedNow = useRef(false);
  // One open question at a time; callers that ask meanwhile share its answer.
  const pending = useRef<{ promise: Promise<boolean>; resolve: (agreed: boolean) => void } | null>(null);

  const setAgreed = useCallback((next: boolean) => {
    agreedNow.current = next;
    setAgreedState(next);
  }, []);

  const answer = useCallback(
    (choice: boolean) => {
      const open = pending.current;
      pending.current = null;
      setAsking(false);
      if (choice) setAgreed(true);
      open?.resolve(choice);
    },
    [setAgreed],
  );

  const confirm = useCallback((): Promise<boolean> => {
    if (agreedNow.current) return Promise.resolve(true);
    if (pending.current) return pending.current.promise;
    let resolve: (agreed: boolean) => void = () => undefined;
    const promise = new Promise<boolean>((done) => {
      resolve = done;
    });
    pending.current = { promise, resolve };
    setAsking(true);
    return promise;
  }, []);

  // A question still open when the gate goes away counts as declined.
  useEffect(() => () => pending.current?.resolve(false), []);

  return { agreed, setAgreed, confirm, asking, answer };
}

export function ConsentBox(props: { consent: Consent }) {
  const t = useT();
  return (
    <div class="gate-consent">
      <Checkbox name="consent" checked={props.consent.agreed} onChange={props.consent.setAgreed}>
        {t('gate.consent.label')}
      </Checkbox>
    </div>
  );
}

export function ConsentDialog(props: { consent: Consent }): JSX.Element | null {
  const t = useT();
  const { asking, answer } = props.consent;
  // Keyboard users land on the answer the dialog asks for.
  useEffect(() => {
    if (asking) document.querySelector<HTMLButtonElement>('[data-testid=consent-dialog] .btn-primary')?.focus();
  }, [asking]);
  if (!asking) return null;
  return (
    <ConfirmDialog
      title={t('gate.consent.title')}
      testId="consent-dialog"
      no={t('gate.consent.cancel')}
      yes={t('gate.consent.agree')}
      yesKind="primary"
      onAnswer={answer}
    >
      <p>{t('gate.consent.body')}</p>
    </ConfirmDialog>
  );
}

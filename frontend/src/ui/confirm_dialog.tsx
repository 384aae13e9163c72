// A yes/no question over the page. Only the agreeing button answers yes:
// the refusing button, Escape and a click beside the dialog all answer no.
// It opens on the refusing button, so a stray Enter refuses.
import type { ComponentChildren } from 'preact';
import { Button, Modal } from './controls';
import type { IconName } from './icons';

export function ConfirmDialog(props: {
  title: string;
  // The buttons' texts.
  no: string;
  yes: string;
  // A yes that loses or removes something is "danger".
  yesKind?: 'primary' | 'danger' | undefined;
  yesIcon?: IconName | undefined;
  onAnswer: (yes: boolean) => void;
  testId?: string | undefined;
  // For a question that shows a record in full.
  wide?: boolean | undefined;
  children: ComponentChildren;
}) {
  const refuse = () => props.onAnswer(false);
  return (
    <Modal
      title={props.title}
      wide={props.wide}
      testId={props.testId}
      onClose={refuse}
      actions={
        <>
          <Button kind="secondary" onClick={refuse}>
            {props.no}
          </Button>
          <Button kind={props.yesKind} icon={props.yesIcon} onClick={() => props.onAnswer(true)}>
            {props.yes}
          </Button>
        </>
      }
    >
      {props.children}
    </Modal>
  );
}

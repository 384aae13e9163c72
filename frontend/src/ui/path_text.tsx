import { Fragment } from 'preact';
// A path shown whole when it fits. When it does not, it is shortened in the
// middle, so that where it starts and the folder it ends in both stay in
// view; the full path shows on hover, and a copy takes all of it.
export function splitPath(path: string): { head: string; tail: string } {
  const end = path.replace(/[\\/]+$/, '').length;
  const cut = Math.max(path.lastIndexOf('/', end - 1), path.lastIndexOf('\\', end - 1));
  if (cut <= 0) return { head: '', tail: path };
  return { head: path.slice(0, cut), tail: path.slice(cut) };
}

export function PathText(props: { path: string; testId?: string }) {
  const { head, tail } = splitPath(props.path);
  return (
    <span class="path-text selectable" data-tip={props.path} data-testid={props.testId}>
      {head ? <span class="path-text-head">{head}</span> : null}
      <span class="path-text-tail">{tail}</span>
    </span>
  );
}

// Where a text given to `pathIn` holds its path.
export const PATH_MARK = '\u0000';

// A path that wraps, where it does not fit, only after a separator: never
// inside a folder's or a file's name unless that name alone is wider than
// the line. It copies as the path it is; the whole path shows on hover.
export function WrappedPath(props: { path: string; class?: string; testId?: string }) {
  const parts = props.path.split(/(?<=[\\/])/);
  return (
    <span class={props.class ? `path-wrap selectable ${props.class}` : 'path-wrap selectable'} title={props.path} data-testid={props.testId}>
      {parts.map((part, index) => (
        <Fragment key={index}>
          {index > 0 ? <wbr /> : null}
          {part}
        </Fragment>
      ))}
    </span>
  );
}

// A translated text with a path in it: the text holds PATH_MARK where the path goes.
export function pathIn(text: string, path: string) {
  const at = text.indexOf(PATH_MARK);
  if (at < 0) return text;
  return (
    <>
      {text.slice(0, at)}
      <WrappedPath path={path} />
      {text.slice(at + PATH_MARK.length)}
    </>
  );
}

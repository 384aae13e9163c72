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

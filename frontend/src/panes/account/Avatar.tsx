// The user's picture, or the first letter of the name in a coloured circle
// when there is no usable picture (or it fails to load).
import { useEffect, useState } from 'preact/hooks';
import { avatarHue, avatarSource, initialOf } from './profile';

export function Avatar(props: { avatar: unknown; username: string; size: number; alt: string }) {
  const source = avatarSource(props.avatar, props.username);
  const [broken, setBroken] = useState<string | undefined>(undefined);
  const src = source.kind === 'image' ? source.src : undefined;
  useEffect(() => setBroken(undefined), [src]);
  const style = { width: `${props.size}px`, height: `${props.size}px` };
  if (source.kind === 'image' && broken !== source.src) {
    return (
      <img
        class="account-avatar"
        style={style}
        src={source.src}
        alt={props.alt}
        data-testid="account-avatar-image"
        referrerpolicy="no-referrer"
        onError={() => setBroken(source.src)}
      />
    );
  }
  const hue = avatarHue(props.username);
  return (
    <span
      class="account-avatar account-avatar-initial"
      role="img"
      aria-label={props.alt}
      data-testid="account-avatar-initial"
      style={{ ...style, fontSize: `${Math.round(props.size * 0.42)}px`, background: `hsl(${hue} 48% 45%)` }}
    >
      {initialOf(props.username)}
    </span>
  );
}

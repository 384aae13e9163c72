// One way to read the answer of a profile call: a new profile, the hub's
// refusal (its message), or the native side's failure text.
import { failureText } from '../../bridge/native';
import { isAccountError } from '../../bridge/types';
import type { Profile, ProfileAnswer } from '../../bridge/types';

export type ProfileOutcome = { ok: true; profile: Profile } | { ok: false; text: string };

export async function profileOutcome(call: () => Promise<ProfileAnswer>): Promise<ProfileOutcome> {
  try {
    const answer = await call();
    if (isAccountError(answer)) return { ok: false, text: answer.error.message };
    if (answer && answer.ok === true && typeof answer.user === 'object' && answer.user !== null) {
      return { ok: true, profile: answer.user };
    }
    return { ok: false, text: failureText(answer) };
  } catch (reason) {
    return { ok: false, text: failureText(reason) };
  }
}

// A notice under the control the user acted on.
export type Feedback = { kind: 'success' | 'error' | 'info'; text: string } | undefined;

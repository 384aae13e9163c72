// Phone numbers as the account flows check and show them.

// The rule the native side applies: 11 ASCII digits, "1" then "3" to "9".
export function isMainlandMobile(phone: string): boolean {
  return /^1[3-9][0-9]{9}$/.test(phone);
}

// 13812345678 -> 138****5678. A mainland number with a country prefix or
// separators is read as its eleven digits; anything else keeps at most a
// short head and tail so that most of it stays hidden.
export function maskPhone(phone: string): string {
  const compact = phone.replace(/[\s-]/g, '');
  const mainland = /^(?:\+?86)?(1\d{10})$/.exec(compact);
  if (mainland) {
    const digits = mainland[1]!;
    return `${digits.slice(0, 3)}****${digits.slice(7)}`;
  }
  const chars = Array.from(compact);
  if (chars.length <= 4) return '****';
  const head = Math.min(3, Math.floor(chars.length / 4));
  const tail = Math.min(4, Math.floor(chars.length / 3));
  return `${chars.slice(0, head).join('')}****${chars.slice(chars.length - tail).join('')}`;
}

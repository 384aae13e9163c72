// What the current screen adds to the guide's description of it (the chat
// view tells the agent's state and the open conversation).
let detail = '';

export function setScreenDetail(text: string): void {
  detail = text;
}

export function screenDetail(): string {
  return detail;
}

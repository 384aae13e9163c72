// The texts that reach this page from the desktop and the model bridge (the
// account check's refusals, the bridge's errors) are worded in Chinese; an
// English page shows their English wording, and any other text as it came.
export const NATIVE_TEXTS_EN = {
  // The desktop's account check.
  '当前账号没有使用此功能的权限，请联系管理员。': 'This account may not use this feature. Please contact your administrator.',
  '登录已过期或账号已切换，请重新登录。': 'Your sign-in has expired or the account was switched. Please sign in again.',
  '登录续期失败，请重新登录。': 'Your sign-in could not be renewed. Please sign in again.',
  '请先完成邀请码绑定，再使用软件功能。': 'Please link an invitation code before using the program.',
  '登录服务响应超时，请稍后重试。': 'The account service did not answer in time. Please try again later.',
  '暂时无法连接登录服务，请检查网络后重试。': 'The account service cannot be reached right now. Check your network and try again.',
  '登录服务返回异常，请稍后重试或联系管理员。':
    'The account service gave an unexpected answer. Please try again later or contact your administrator.',
  '登录服务暂时不可用，请稍后重试。': 'The account service is temporarily unavailable. Please try again later.',
  '无法读取本机登录状态，请重试或重新打开软件。':
    'The sign-in state on this computer could not be read. Please try again or reopen the program.',
  '无法确认登录状态，请重试或重新打开软件。': 'Your sign-in could not be confirmed. Please try again or reopen the program.',
  // The model bridge.
  '登录已过期，请重新登录': 'Your sign-in has expired. Please sign in again.',
  '无法读取登录状态，请重试': 'The sign-in state could not be read. Please try again.',
  '当前账号没有可用的对话模型': 'This account has no chat model it may use.',
  '请求内容过长': 'The request is too long.',
  '请求格式无效': 'The request is not in a valid form.',
  '对话连接凭据无效': 'The chat connection credentials are not valid.',
  '不支持此请求': 'This request is not supported.',
  '模型服务暂不可用，请稍后重试': 'The model service is temporarily unavailable. Please try again later.',
};

// `text` as a page in the given language shows it.
export function presentText(text, zh) {
  if (zh || typeof text !== 'string') return text;
  return NATIVE_TEXTS_EN[text] ?? text;
}

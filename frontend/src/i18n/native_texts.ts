// The native side's own texts (its errors and refusals) as the page presents
// them. The native side words them in Chinese and may put an upper-case code
// ahead of the text ("UNAUTHORIZED: …"); that code is for programs, not for
// the user, so the page never shows it. In English the page shows the English
// wording of each native text it knows, keyed by the exact native text; a
// text with a variable part (an exit code, a server's name) by its shape;
// and the native text itself otherwise.
import type { Language } from './types';

const CODE_HEAD = /^[A-Z][A-Z0-9_]*: /;

export const nativeTextsEn: Readonly<Record<string, string>> = {
  // Signing in, the hub and the stored login.
  'UNAUTHORIZED: 用户名或密码错误': 'The user name or password is not correct.',
  'UNAUTHORIZED: 请登录': 'Please sign in.',
  'UNAUTHORIZED: 已退出，请重新登录': 'You have signed out. Please sign in again.',
  'UNAUTHORIZED: 登录已过期，请重新登录': 'Your sign-in has expired. Please sign in again.',
  'UNAUTHORIZED: 登录账号已变化，请重新登录': 'The signed-in account has changed. Please sign in again.',
  'UNAUTHORIZED: 登录身份已变化': 'The signed-in account has changed.',
  'UNAUTHORIZED: 账号已切换': 'The account was switched.',
  'UNAUTHORIZED: 账号已切换，请重新打开软件': 'The account was switched. Please reopen the program.',
  'UNAUTHORIZED: 账号已切换，请重新登录': 'The account was switched. Please sign in again.',
  'AUTH_RENEWAL_REQUIRED: 登录续期失败，请重新登录': 'Your sign-in could not be renewed. Please sign in again.',
  'AUTH_TIMEOUT: 登录服务响应超时，请稍后重试': 'The account service did not answer in time. Please try again later.',
  'AUTH_TIMEOUT: 登录续期正在处理中，请稍后重试': 'Your sign-in is being renewed. Please try again shortly.',
  'AUTH_NETWORK_ERROR: 无法连接登录服务，请检查地址和网络后重试':
    'The account service cannot be reached. Check the address and your network, then try again.',
  'AUTH_SERVICE_UNAVAILABLE: 登录服务尚未开通，请联系管理员':
    'Sign-in is not enabled on this service yet. Please contact your administrator.',
  'AUTH_SERVICE_UNAVAILABLE: 登录续期稍后重试': 'Your sign-in will be renewed shortly. Please try again later.',
  'AUTH_INVALID_RESPONSE: 登录服务返回异常，请重试或联系管理员':
    'The account service gave an unexpected answer. Please try again or contact your administrator.',
  'AUTH_INVALID_RESPONSE: 登录服务返回的状态异常，请稍后重试':
    'The account service reported an unexpected state. Please try again later.',
  'AUTH_INVALID_RESPONSE: 登录服务返回的账号信息不完整': 'The account service returned incomplete account details.',
  'AUTH_INVALID_RESPONSE: 登录服务返回的账号信息异常': 'The account service returned unexpected account details.',
  'AUTH_INVALID_RESPONSE: 登录服务返回的账号标识无效': 'The account service returned an invalid account ID.',
  'AUTH_INVALID_RESPONSE: 登录服务未返回续期凭证': 'The account service returned no renewal credentials.',
  'AUTH_INVALID_RESPONSE: 续期凭证有效期无效': 'The renewal credentials have an invalid expiry.',
  'AUTH_INVALID_RESPONSE: 续期服务未轮换续期凭证': 'The renewal service did not replace the renewal credentials.',
  'AUTH_INVALID_RESPONSE: 续期服务未返回新的登录凭证': 'The renewal service returned no new sign-in credentials.',
  'AUTH_LOCAL_ERROR: 无法保存续期凭证': 'The renewed credentials could not be saved.',
  'AUTH_LOCAL_ERROR: 无法初始化登录连接，请重新打开软件':
    'The connection for signing in could not be set up. Please reopen the program.',
  'AUTH_LOCAL_ERROR: 无法打开登录锁': 'The sign-in lock could not be opened.',
  'AUTH_LOCAL_ERROR: 无法读取本机登录状态': 'The sign-in state on this computer could not be read.',
  'AUTH_LOCAL_ERROR: 无法读取系统安全存储中的登录信息，请重试或重新打开软件':
    "The sign-in details in the system's secure storage could not be read. Please try again or reopen the program.",
  'AUTH_LOCAL_ERROR: 无法锁定登录存储': 'The sign-in storage could not be locked.',
  'AUTH_LOCAL_ERROR: 本机登录记录无法读取，请重新登录':
    'The sign-in record on this computer cannot be read. Please sign in again.',
  'AUTH_LOCAL_ERROR: 登录存储忙': 'The sign-in storage is busy.',
  'AUTH_LOCAL_ERROR: 系统安全存储不可用，请重试或重新打开软件':
    "The system's secure storage is not available. Please try again or reopen the program.",
  'AUTH_LOCAL_ERROR: 续期任务不可用': 'Sign-in renewal is not available.',
  'AUTH_LOCAL_ERROR: 续期凭证保存校验失败': 'The renewed credentials did not read back correctly after saving.',
  'FORBIDDEN: 当前账号无此权限': 'This account does not have this permission.',
  'FORBIDDEN: 当前账号没有知识库问答权限': 'This account may not use knowledge-base questions.',
  'FORBIDDEN: 当前账号没有该功能授权': 'This account is not authorised for this feature.',
  'FORBIDDEN: 仅登录界面可读取保存的登录信息': 'Only the sign-in screen may read the saved sign-in details.',
  'FORBIDDEN: 仅登录界面可修改保存的登录信息': 'Only the sign-in screen may change the saved sign-in details.',
  'FORBIDDEN: 此功能暂不可用，请联系管理员': 'This feature is not available yet. Please contact your administrator.',
  '请输入用户名和密码': 'Enter your user name and password.',
  '登录存储忙，请重试': 'The sign-in storage is busy. Please try again.',
  '无法完成登录': 'The sign-in could not be completed.',
  '登录未完成，请重试': 'The sign-in was not completed. Please try again.',
  '无法完成登录状态切换': 'The change of sign-in state could not be completed.',
  '无法保存登录': 'The sign-in could not be saved.',
  '无法保存登录信息': 'The sign-in details could not be saved.',
  '无法保存登录凭据到系统安全存储': "The sign-in credentials could not be saved to the system's secure storage.",
  '登录凭据保存后校验失败，请重试': 'The sign-in credentials did not read back correctly after saving. Please try again.',
  '登录信息不一致，请重新登录': 'The sign-in details do not match. Please sign in again.',
  '无法保存账号信息': 'The account details could not be saved.',
  '无法保存服务地址，请重试': 'The service address could not be saved. Please try again.',
  '无法保存退出状态': 'The sign-out could not be saved.',
  '无法初始化登录状态': 'The sign-in state could not be set up.',
  '无法锁定登录状态': 'The sign-in state could not be locked.',
  '已锁定账号，但系统无法清理旧凭据':
    'You are signed out on this computer, but the old credentials could not be cleared from the system.',
  '无法清除系统登录凭据': 'The sign-in credentials could not be removed from the system.',
  '无法读取保存的登录信息，请重新输入': 'The saved sign-in details could not be read. Please enter them again.',
  '保存的登录信息无效，请重新输入': 'The saved sign-in details are not valid. Please enter them again.',
  '保存的登录信息校验失败': 'The saved sign-in details did not read back correctly.',
  '无法安全保存账号和密码': 'The user name and password could not be saved securely.',
  '无法清除保存的登录信息，请重试': 'The saved sign-in details could not be removed. Please try again.',
  '系统安全存储不可用': "The system's secure storage is not available.",
  '服务地址无效': 'The service address is not valid.',
  '请填写服务地址，不包含路径、账号或查询参数': 'Enter the service address without a path, account or query.',
  '公网服务地址需要使用 HTTPS；HTTP 仅限局域网或本机':
    'A public service address must use HTTPS; HTTP is only for the local network or this computer.',
  '用户标识无效': 'The user ID is not valid.',
  '登录状态不可用': 'The sign-in state is not available.',
  '登录账号已变化': 'The signed-in account has changed.',
  '登录账号已变化，请重新打开账号设置': 'The signed-in account has changed. Please reopen the account settings.',
  '登录账号已变化，请重新扫码': 'The signed-in account has changed. Please scan the code again.',

  // What the access check and the login watch report.
  '当前账号没有使用此功能的权限，请联系管理员。':
    'This account may not use this feature. Please contact your administrator.',
  '登录已过期或账号已切换，请重新登录。': 'Your sign-in has expired or the account was switched. Please sign in again.',
  '登录续期失败，请重新登录。': 'Your sign-in could not be renewed. Please sign in again.',
  '请先完成邀请码绑定，再使用软件功能。': 'Please link an invitation code before using the program.',
  '登录服务响应超时，请稍后重试。': 'The account service did not answer in time. Please try again later.',
  '暂时无法连接登录服务，请检查网络后重试。':
    'The account service cannot be reached right now. Check your network and try again.',
  '登录服务返回异常，请稍后重试或联系管理员。':
    'The account service gave an unexpected answer. Please try again later or contact your administrator.',
  '登录服务暂时不可用，请稍后重试。': 'The account service is temporarily unavailable. Please try again later.',
  '无法读取本机登录状态，请重试或重新打开软件。':
    'The sign-in state on this computer could not be read. Please try again or reopen the program.',
  '登录状态已失效，对话已暂停，当前记录已保存。请重新登录后继续。':
    'Your sign-in is no longer valid. Conversations were paused and saved. Please sign in again to continue.',
  '登录状态已失效，正在保存和暂停对话。保存尚未确认，请勿关闭软件。':
    'Your sign-in is no longer valid. Conversations are being saved and paused; saving is not confirmed yet, so please keep the program open.',

  // Pausing conversations around a sign-in or sign-out.
  '无法保存当前对话': 'The current conversation could not be saved.',
  '无法暂停当前任务': 'The current task could not be paused.',
  '对话保存尚未确认，请稍后再登录': 'Saving the conversations is not confirmed yet. Please sign in again a little later.',
  '对话保存尚未确认，请稍后再退出': 'Saving the conversations is not confirmed yet. Please sign out a little later.',
  '已取消退出': 'Sign-out cancelled.',
  '无法确认对话保存状态': 'Whether the conversations were saved could not be confirmed.',
  '无法确认正在运行的对话': 'The running conversations could not be determined.',
  '有对话正在执行。退出登录将暂停任务并保存当前记录，是否继续？':
    'A conversation is running. Signing out pauses its task and saves the current record. Continue?',
  '退出登录': 'Sign out',

  // Account actions: SMS codes, phone and WeChat, invitations, the admin page.
  '登录验证未通过，请检查账号、密码或验证码；未设密码可使用短信或微信登录':
    'Verification failed. Check the account, password or code; without a password, sign in by SMS or WeChat.',
  '该手机号、微信或用户名已被使用，请直接登录或更换':
    'This phone number, WeChat account or user name is already in use. Sign in with it or choose another.',
  '输入内容无效或验证码错误、已过期，请检查后重试':
    'The input is not valid, or the code is wrong or has expired. Please check and try again.',
  '操作过于频繁，请等待倒计时结束后重试': 'Too many attempts. Please wait for the countdown to end and try again.',
  '账号服务暂不可用，请稍后重试': 'The account service is temporarily unavailable. Please try again later.',
  '账号服务响应异常': 'The account service gave an unexpected answer.',
  '账号服务响应中断，请重试': 'The answer of the account service broke off. Please try again.',
  '账号操作未完成，请重试': 'The account action was not completed. Please try again.',
  '账号设置无效': 'The account settings are not valid.',
  '账号连接不可用': 'The connection to the account service is not available.',
  '当前账号无权进行此操作': 'This account may not do this.',
  '不支持此账号操作': 'This account action is not supported.',
  '操作无效': 'This action is not valid.',
  '请输入正确的手机号和 6 位验证码': 'Enter a valid phone number and the 6-digit code.',
  '请输入正确的手机号和验证码用途': 'Enter a valid phone number and what the code is for.',
  '请输入 6 位邀请码': 'Enter the 6-character invitation code.',
  '邀请码无效': 'The invitation code is not valid.',
  '邀请码已被使用': 'The invitation code has already been used.',
  '邀请码绑定尚未确认，请重试': 'Linking the invitation code is not confirmed yet. Please try again.',
  '二维码已失效，请重新获取': 'The QR code has expired. Please get a new one.',
  '二维码标识无效': 'The QR code is not valid.',
  '扫码状态不可用': 'The scan state is not available.',
  '扫码状态异常': 'The scan state is unexpected.',
  '扫码用途无效': 'The purpose of the scan is not valid.',
  '扫码已取消': 'The scan was cancelled.',
  '扫码请求过多，请稍后重试': 'Too many scan requests. Please try again later.',
  '微信登录尚未配置或返回地址无效，请联系管理员':
    'WeChat sign-in is not set up or its return address is not valid. Please contact your administrator.',
  '无法打开微信登录页面，请重试': 'The WeChat sign-in page could not be opened. Please try again.',
  '仅管理员可以打开管理后台': 'Only administrators can open the admin console.',
  '无法打开管理后台': 'The admin console could not be opened.',
  '链接无效': 'The link is not valid.',
  '仅允许打开网页链接': 'Only web links can be opened.',

  // Refusals of the command gate for a call from the wrong screen.
  '仅服务器管理界面可修改服务器': 'Servers can only be changed from the server manager.',
  '仅主界面可设置智能体页面的上下文': "The agent page's context can only be set from the main screen.",
  '仅分析结果界面可管理归档': 'Archives can only be managed from the analysis results screen.',
  '仅设置界面可管理本地记忆': 'Local memory can only be managed from the settings screen.',
  '仅设置界面可管理用户记忆': 'User memory can only be managed from the settings screen.',
  '仅账号界面可进行注册登录操作': 'Registration and sign-in can only be done from the account screen.',
  '仅账号界面可进行计费操作': 'Billing can only be done from the account screen.',
  '此更新操作未授权': 'This update is not authorised.',
  '请在新手指南界面保存 PDF': 'Please save the PDF from the getting-started guide.',
  '请在项目书界面操作': 'Please do this from the proposal screen.',
  '请在项目书界面选择附件': 'Please choose attachments from the proposal screen.',

  // Settings, the model key, tool connections, files and folders.
  '密钥不能包含换行或其他控制字符': 'The key must not contain line breaks or other control characters.',
  '密钥不能以引号（\' 或 "）开头或结尾': 'The key must not begin or end with a quote (\' or ").',
  '工具名称需唯一，使用 1–32 位字母数字、单下划线或连字符，不能使用系统保留名称':
    'The tool name must be unique and 1–32 letters, digits, single underscores or hyphens, and not a reserved name.',
  '工具服务地址无效': 'The tool service address is not valid.',
  '工具服务需使用 HTTP 或 HTTPS 地址，不能包含账号密码':
    'The tool service needs an HTTP or HTTPS address without a user name or password.',
  '工具连接格式无效': 'The tool connection is not in a valid form.',
  '请选择工具连接方式并填写启动程序': 'Choose how to connect the tool and enter the program to start.',
  '环境变量名称只能包含字母数字和下划线': 'Environment variable names may only contain letters, digits and underscores.',
  '此连接方式暂不可用，请使用对话模型设置或添加分析服务器':
    'This kind of connection is not available yet. Use the chat model settings or add an analysis server.',
  '请选择完整的本机文件或文件夹路径': 'Choose the full path of a file or folder on this computer.',
  '所选路径不存在或无法访问': 'The chosen path does not exist or cannot be opened.',
  '目录不存在': 'The folder does not exist.',
  'git 未在限定时间内结束': 'git did not finish in time.',
  '路径越界': 'The path lies outside the allowed folder.',
  '图片太大': 'The image is too large.',
  '不支持的图片类型': 'This kind of image is not supported.',
  '文件已存在或无法保存，请换一个文件名': 'The file exists or cannot be saved. Please choose another name.',
  '任务指令记录无效': 'The task instructions record is not valid.',
  'RESEARCH_CORRUPT: 已保存的研究记录无法读取，原文件已保留，请联系支持人员':
    'The saved research record cannot be read. The original file was kept; please contact support.',
  '登录已变化，请重新打开项目后再交接': 'The sign-in has changed. Please reopen the project before handing it over.',
  '操作已取消': 'Cancelled.',
  '尚未安装': 'Not installed',
  // The user's own servers: the registry, their secrets and the SSH runtime.
  '服务器不存在': 'The server does not exist.',
  '服务器列表文件损坏，请勿覆盖原文件': 'The server list file is damaged. Please do not overwrite the original file.',
  '请填写名字、用户名和有效端口': 'Enter a name, a user name and a valid port.',
  '请填写有效 IP 或主机名，不包含协议或路径': 'Enter a valid IP address or host name, without a scheme or path.',
  '认证方式无效': 'The sign-in method is not valid.',
  '保存锁不可用': 'The save lock is not available.',
  '请填写所选认证方式的密码或私钥': 'Enter the password or private key for the chosen sign-in method.',
  '主机指纹无效': 'The host fingerprint is not valid.',
  '请先测试连接并确认主机指纹': 'Test the connection and confirm the host fingerprint first.',
  '请先确认服务器主机指纹': "Confirm the server's host fingerprint first.",
  'SSH 凭据过大': 'The SSH credentials are too large.',
  '保存 SSH 凭据失败': 'The SSH credentials could not be saved.',
  '凭据保存后无法读取，原有凭据已保留，请检查系统安全存储':
    "The credentials could not be read back after saving. The previous credentials were kept; please check the system's secure storage.",
  '服务器凭据未保存，请编辑服务器重新填写': 'No credentials are saved for this server. Please edit the server and enter them again.',
  '服务器凭据不完整': 'The server credentials are incomplete.',
  '服务器凭据无效': 'The server credentials are not valid.',
  'SSH 运行时不可用，请重新构建或安装完整桌面程序':
    'The SSH runtime is not available. Please rebuild or reinstall the complete desktop program.',
  'SSH 运行时返回无效响应': 'The SSH runtime gave an invalid answer.',
  '请在服务器管理页面确认主机指纹': "Confirm the server's host fingerprint on the servers page.",
  '该服务器未被用户选择，禁止连接': 'This server has not been chosen by the user; connecting to it is not allowed.',
  '服务器操作无效': 'The server operation is not valid.',
  '无法保存服务器操作日志': 'The server operation log could not be saved.',
  '服务器操作日志不可用': 'The server operation log is not available.',
  '目录查询参数不正确': 'The folder listing request is not valid.',
  '资源查询失败，请检查服务器 Python 3 环境': "The load could not be read. Please check the server's Python 3.",
  '服务器返回的资源数据无效': 'The server returned invalid load data.',
  '计算节点不存在': 'The compute node does not exist.',
  'SSH 操作超时，已释放本地连接。远端任务可能已提交，请刷新核对，勿重复提交':
    'The SSH operation timed out and the local connection was released. The task may have been submitted on the server: refresh and check before submitting it again.',
  'SSH 输入线程中断': 'The SSH input stopped unexpectedly.',
  'SSH 输出线程中断': 'The SSH output stopped unexpectedly.',
  '执行内容超过 6 MB 或包含无效字符': 'The command is larger than 6 MB or contains invalid characters.',
  'SSH 通道仍在处理其他操作，本次尚未发送；请稍后查询任务状态':
    'The SSH channel is still busy with another operation, so this one was not sent. Check the task status a little later.',
  'SSH 连接状态不可用': 'The SSH connection state is not available.',
  'SSH 请求发送中断，已自动释放异常连接；请核对任务记录后继续':
    'Sending the SSH request broke off and the faulty connection was released. Check the task records before going on.',
  'SSH 响应中断，远端任务可能已提交；请先核对任务状态，不要重复提交':
    'The SSH answer broke off; the task may have been submitted on the server. Check the task status first and do not submit it again.',
  'SSH 响应无效，请核对任务状态': 'The SSH answer was not valid. Please check the task status.',
  'SSH 输入管道不可用': 'The SSH input pipe is not available.',
  'SSH 输出管道不可用': 'The SSH output pipe is not available.',
  '对话编号不正确': 'The conversation number is not valid.',
  '未找到原调用收据': 'The receipt of the original call was not found.',
  '原调用收据无效': 'The receipt of the original call is not valid.',
  '任务状态响应无效': 'The task status answer is not valid.',
  '任务状态响应不完整': 'The task status answer is incomplete.',
  '任务状态或退出码无效': 'The task status or exit code is not valid.',
  '任务日志响应无效': 'The task log answer is not valid.',
  '流程护栏未运行，禁止开始一体化分析流程对话':
    'The workflow safeguard is not running, so an integrated workflow conversation cannot be started.',
  '流程工具护栏尚未启用，请升级运行环境并重启智能体':
    'The workflow safeguard is not enabled yet. Update the runtime and restart the agent.',
  '流程护栏状态不正确': 'The workflow safeguard reported an invalid state.',
  '系统时间早于 1970 年，无法确认流程护栏状态':
    "The system clock is set before 1970, so the workflow safeguard's state cannot be checked.",
  '请更新并重启智能体，以启用流程对话': 'Update and restart the agent to enable workflow conversations.',
  '此对话已绑定流程，请使用新的一体化分析流程对话':
    'This conversation is already bound to a workflow. Please use a new integrated workflow conversation.',
  '请选择流程': 'Choose a workflow.',
  '流程版本不匹配': 'The workflow version does not match.',
  '流程选择内容不正确': 'The workflow selection is not valid.',
  '流程选择内容过多或不正确': 'The workflow selection is too large or not valid.',
  '流程选择与版本不匹配': 'The workflow selection does not match the workflow or its version.',
  '请选择流程步骤': 'Choose the workflow steps.',
  '流程步骤不存在': 'A chosen step is not part of the workflow.',
  '流程参数不正确': 'The workflow parameters are not valid.',
  '流程参数对应的步骤不存在': 'Some workflow parameters name a step that does not exist.',
  '流程目录或编号不正确': 'A folder or ID of the workflow selection is not valid.',
  '请选择数据子目录': 'Choose a data folder.',
  '请输入服务器绝对路径或已有数据目录的子目录':
    'Enter an absolute path on the server or a subfolder of an existing data folder.',
  '计算资源必须为正整数': 'Compute resources must be positive whole numbers.',
  '流程选择与当前对话不匹配': 'The workflow selection belongs to another conversation.',
  '项目与对话信息不正确': 'The project and conversation details are not valid.',
  '项目与对话不匹配': 'The conversation does not belong to that project.',
  '任务指令记录异常': 'The task instructions record is unsafe to read.',
  '任务指令来源无效': 'The task instructions record has an invalid source.',
  '执行组件响应无效': "The server's workflow runner gave an invalid answer.",
  '请检查 Python 3 环境': 'Check Python 3 on the server.',
  '请检查 Python 3 或系统安装权限': 'Check Python 3 on the server or the permission to install there.',
  '执行组件校验失败，请重新配置服务器': 'The workflow runner on the server failed its checksum. Set the server up again.',
  '任务编号无效': 'The task id is not valid.',
  '缺少原会话编号': "The task's conversation id is missing.",
  '无法读取任务会话归属': "The task's conversation records cannot be read.",
  '未找到任务项目': "The task's project was not found.",
  '任务会话的项目归属不唯一': "The task's conversation belongs to more than one project.",
  '无法核对原任务状态': "The task's state could not be checked.",
  '压缩管道不可用': 'The compression pipe is not available.',
  '执行组件压缩失败': 'The workflow runner could not be compressed.',
  '执行组件压缩超时': 'Compressing the workflow runner took too long.',
  '执行组件压缩结果不是有效的 UTF-8 文本': 'The compressed workflow runner is not valid UTF-8 text.',
  '同一操作正在进行，请勿重复启动': 'The same operation is already running. Do not start it again.',
  '正在进行的操作记录不可用': 'The list of running operations is not available.',
  '请先登录平台': 'Please sign in to the platform first.',

  // What the SSH client reports (the desktop passes its texts on as they stand).
  'SSH 请求无效': 'The SSH request is not valid.',
  '无法连接服务器': 'The server cannot be reached.',
  '连接服务器超时': 'Connecting to the server timed out.',
  'SSH 握手失败': 'The SSH handshake failed.',
  '服务器拒绝登录，请检查用户名、密码或密钥':
    'The server refused the sign-in. Check the user name, password or key.',
  '服务器主机密钥与已确认的不一致，已拒绝连接':
    'The server\'s host key differs from the confirmed one, so the connection was refused.',
  '已确认的主机密钥无效': 'The confirmed host key is not valid.',
  '私钥无效或私钥密码错误': 'The private key is not valid or its passphrase is wrong.',
  '缺少登录密码或私钥': 'The password or private key for signing in is missing.',
  'SSH 连接中断': 'The SSH connection broke off.',
  'SSH 连接中断，命令可能已在服务器上执行，请核对后再操作':
    'The SSH connection broke off; the command may have run on the server. Please check before going on.',
  '服务器拒绝执行命令': 'The server refused to run the command.',
  '服务器不提供 SFTP 文件访问': 'The server does not offer SFTP file access.',
  '路径不是目录': 'The path is not a folder.',
  '无权读取该目录': 'You may not read this folder.',
  '目录读取失败': 'The folder could not be read.',
  'SSH 返回内容过大': 'The SSH answer is too large.',
  'SSH 客户端内部错误': 'The SSH client met an internal error.',

  // Transfers between servers and to the desktop, and the relay that copies.
  '文件清单无效': 'The file list is not valid.',
  '传输大小无效': 'The transfer size is not valid.',
  '传输编号不正确': 'The transfer ID is not correct.',
  '上一传输连接可能仍在工作，请稍后刷新；不会同时重试同一传输':
    'The previous transfer connection may still be working. Please refresh later; the same transfer is never retried twice at once.',
  '来源服务器无效': 'The source server is not valid.',
  '来源文件清单或内容时间已变化，请发起新的传输；原文件未改动':
    "The source's file list or modification times have changed. Please start a new transfer; the original files are unchanged.",
  '接收目录无效': 'The receiving folder is not valid.',
  '系统时间早于 1970 年': "The computer's clock is set before 1970.",
  '传输请求无效': 'The transfer request is not valid.',
  '无法在服务器上计算文件校验值': 'The checksum of a file could not be worked out on the server.',
  '服务器执行归档暂不可读，请检查连接和任务状态':
    "The server's execution archive cannot be read right now. Check the connection and the task's state.",
  '服务器归档响应无效': "The server's archive answer is not valid.",

  // The agent, its conversations and the chat model.
  'dsh 启动超时（60 秒内未就绪）': 'The agent did not become ready within 60 seconds.',
  '无法保存对话连接配置': 'The chat connection settings could not be saved.',
  '账号保护未加载，已禁止启动智能体': 'The account guard is not loaded, so the agent was not started.',
  '运行时文件损坏（多半是升级没替换干净）。请到「更多 → 检查更新」重装,或重新下载安装包覆盖安装；你的项目和历史不会丢。':
    'The runtime files are damaged (most likely an update did not replace them completely). Reinstall from "More → Check for updates", or download the installer and install over this copy; your projects and history are kept.',
  '无法保存公司对话连接，请检查本机目录权限':
    'The company chat connection could not be saved. Please check the folder permissions on this computer.',
  '未能撤销上次会话的自动恢复': 'The automatic recovery of the last session could not be withdrawn.',
  '原操作的状态尚未核实': 'The state of the original operation has not been checked yet.',
  '此对话操作未授权': 'This conversation action is not authorised.',
  '推理模式无效': 'The reasoning mode is not valid.',
  '此推理模式暂不可用': 'This reasoning mode is not available yet.',
  '账号已切换，请重新打开软件': 'The account was switched. Please reopen the program.',
  '无法读取消耗记录': 'The usage record could not be read.',
  '消耗记录损坏，请联系管理员': 'The usage record is damaged. Please contact your administrator.',
  '研究交接未完成，请重试；原有研究内容已保留':
    'The research hand-over was not completed. Please try again; the earlier research was kept.',
  'dsh 未运行': 'The agent is not running.',
  '请选择对话': 'Choose a conversation.',
  '非法会话 id': 'The conversation ID is not valid.',
  '对话连接忙，请重试': 'The chat connection is busy. Please try again.',
  '无法启动对话连接，请重新打开软件': 'The chat connection could not be started. Please reopen the program.',
  '无法启动对话连接': 'The chat connection could not be started.',
  '无法初始化对话连接': 'The chat connection could not be set up.',
  '对话连接启动失败，请重试': 'Starting the chat connection failed. Please try again.',
  '请等待对话服务启动': 'Please wait for the chat service to start.',
  '暂时无法获取推理模式，请稍后重试': 'The reasoning modes cannot be fetched right now. Please try again later.',
  '推理模式响应无效': 'The answer about reasoning modes was not valid.',
  '对话连接失败': 'The chat connection failed.',
  '对话服务暂不可用，请稍后重试': 'The chat service is temporarily unavailable. Please try again later.',
  '对话响应不完整，请重试': 'The chat answer was incomplete. Please try again.',
  '没有得到回答': 'No answer came.',
  '对话服务暂不可用': 'The chat service is temporarily unavailable.',
  '公司对话服务暂不提供余额查询': 'The company chat service does not offer balance queries yet.',
  // Durable executions on a server and the receipts of recoverable calls.
  '取消未确认，请调用 execute_status 或 execute_cancel 核对。':
    'The cancellation was not confirmed. Check with execute_status or execute_cancel.',
  '本地连接已关闭；远端任务继续运行，重连后按 executionId 查询。':
    'The local connection closed; the task goes on running on the server. After reconnecting, look it up by its execution ID.',
  '仅结束等待，远端任务仍受跟踪。用 execute_status 查询，或 execute_cancel 停止；不要重复运行。':
    'Only the wait ended; the task on the server is still tracked. Check it with execute_status or stop it with execute_cancel; do not run it again.',
  '连接中断；重连后用 execute_status 恢复，勿重复提交。':
    'The connection broke off. After reconnecting, pick the task up with execute_status; do not submit it again.',
  '请用 execute_status 核对；不要重复提交。相同命令将复用此任务。':
    'Check with execute_status; do not submit it again. The same command will reuse this task.',
  '选择 executionId 查询远端实时状态。这里列出本会话记录，不会重跑命令。':
    "Choose an execution ID to see its live state on the server. These are this conversation's records; no command is run again.",
  '缺少执行命令': 'The command to run is missing.',
  '可恢复执行命令超过 4 MB 或包含无效字符，请先保存脚本后运行':
    'A recoverable command is larger than 4 MB or contains invalid characters. Save it as a script first, then run that.',
  '任务已取消，尚未提交': 'The task was cancelled before it was submitted.',
  '连接已关闭，尚未提交任务': 'The connection closed before the task was submitted.',
  '任务记录不可用': 'The task record is not available.',
  '缺少执行任务编号': 'The execution ID is missing.',
  '流程目录无效': 'The workflow catalogue is not valid.',
  '流程不存在': 'There is no such workflow.',
  '步骤不存在': 'The workflow has no such step.',
  '原调用编号无效': 'The original call ID is not valid.',
  '原工具调用标识无效': 'The original tool call ID is not valid.',
  '原调用参数摘要无效': "The digest of the original call's arguments is not valid.",
  '原调用绑定无效': "The original call's binding is not valid.",
  '原调用已变化': 'The original call has changed.',
  '原执行编号无效': 'The original execution ID is not valid.',
  '执行任务编号无效': 'The execution ID is not valid.',
  '缺少服务器编号': 'The server ID is missing.',
  '服务器类型参数无效': 'The server type setting is not valid.',
  '服务器类型无效': 'The server type is not valid.',
  '请先询问用户：这是独立服务器还是集群登录节点？':
    'Ask the user first: is this a standalone server or a cluster login node?',
  '缺少当前对话的用户确认记录': 'The user\'s confirmation record of this conversation is missing.',
  '请先询问用户服务器类型，等待答复后再保存':
    'Ask the user for the server type and wait for the answer before saving it.',
  '用户确认记录无效': 'The user\'s confirmation record is not valid.',
  '服务器类型确认必须引用当前对话最新的真实用户答复，不能由模型自行填写':
    'The server type confirmation must quote the user\'s latest real answer in this conversation; the model cannot fill it in itself.',
  '不允许的服务器操作': 'This server operation is not allowed.',
  '源码传输管道不可用': 'The pipe for copying the workflow code is not available.',
  '流程源码传输未完成': 'Copying the workflow code did not finish.',
  '流程源码传输超时': 'Copying the workflow code timed out.',
  '当前对话没有执行任务的用户指令；请遵循用户要求，仅检查或说明结果':
    'This conversation holds no instruction from the user to run a task; follow the user\'s request and only check or explain the results.',
  '流程操作参数无效': 'The workflow operation settings are not valid.',
  '任务编号缺失': 'The task number is missing.',
  '流程源码传输请求无效': 'The request to copy the workflow code is not valid.',
  '流程源码目录不能是链接': 'The workflow code folder on the server must not be a link.',
  '流程源码目录不是文件夹': 'The workflow code folder on the server is not a folder.',
  '流程源码写入失败': 'The workflow code could not be written on the server.',
  '无法在服务器上计算流程源码校验值':
    'The checksum of the workflow code could not be computed on the server.',
  '流程源码校验失败，服务器上的文件与程序内的不一致':
    'The workflow code failed its check: the file on the server differs from the program\'s own.',
  '流程源码目标位置与源码版本不符':
    'The workflow code destination does not match this version of the code.',
  '先选择并检查此流程的运行环境': 'Choose and check this workflow\'s environment first.',
  '尚不能运行': 'Cannot run yet.',
  '环境登记已失效': 'The environment\'s registration is no longer valid.',
  '请选择候选服务器': 'Choose the candidate servers.',
  '候选服务器无效': 'The candidate servers are not valid.',
  '提交必须带稳定任务编号': 'A submission needs a stable task ID.',
  // A server's setup, protection list and pending requests.
  '尚未准备基础环境': 'The base environment has not been set up yet.',
  '正在准备基础环境，可以切换页面': 'Setting up the base environment. You can switch to another page meanwhile.',
  '正在创建 Zelqa 专属目录': "Creating the program's own folders",
  '正在检查并按需安装基础运行组件': 'Checking the base runtime and installing it if needed',
  '正在配置普通用户 Conda 分析环境': 'Configuring the Conda analysis environment in your account',
  '基础环境已就绪；分析工具在使用时按需配置': 'The base environment is ready. Analysis tools are set up when they are first used.',
  // A workflow environment's preparation and a workflow task, as the runner words them.
  '已排队，等待开始配置环境': 'Queued; the environment setup starts soon.',
  '正在配置环境': 'Setting up the environment',
  '环境已配置完成并通过检查': 'The environment is set up and passed its checks.',
  '环境配置已取消，原有环境保留': 'The environment setup was cancelled; the previous environment is kept.',
  '环境配置超过时间预算，原有环境保留': 'The environment setup ran out of time; the previous environment is kept.',
  '所选步骤已执行，结果与日志已保存': 'The chosen steps ran; their results and logs are saved.',
  '正在计算节点准备输入；完成后自动继续': 'Preparing the inputs on a compute node; the plan follows by itself.',
  '上次配置未返回结果，请重试检查；已有组件会复用':
    'The last setup did not report back. Try again; components already in place are reused.',
  '请准备普通用户分析环境；现有数据与任务保留': 'Set up the analysis environment in your account; existing data and tasks are kept.',
  '基础环境配置超时，SSH 登录正常；请重试或查看技术详情。':
    'Setting up the base environment timed out, although the SSH sign-in works. Try again or see the technical details.',
  '环境准备参数不正确': 'The setup request is not valid.',
  '使用通配符，将处理所有匹配文件': 'Uses a wildcard: every matching file is included.',
  '递归处理目录及其中所有文件': 'Includes folders and everything in them.',
  '删除数据超过 10 GB': 'More than 10 GB would be deleted.',
  '请输入原始数据的绝对路径': 'Enter the absolute path of the raw data.',
  '保护路径必须是绝对路径': 'The path to protect must be absolute.',
  '请选择已有的普通文件或目录': 'Choose an existing file or folder.',
  '保护路径参数不正确': 'The protected path request is not valid.',
  '原始数据保护列表只能由用户在服务器管理中修改': 'Only you can change the protected data list, in the server manager.',
  '请求已处理，请刷新': 'This request has already been handled. Please refresh.',
  '删除请求版本不匹配': 'The deletion request has a different version. Please refresh.',
  '删除请求已变化，请重新预览': 'The deletion request has changed. Please look at it again.',
  '旧请求仍需原有确认，请重新预览': 'This earlier request still needs its own confirmation. Please look at it again.',
  '删除提醒必须由用户确认，模型不能自行确认': 'Deletion notices must be confirmed by you; the model cannot confirm them.',
  '删除范围或内容已变化，请重新提交；未删除任何文件': 'What would be deleted has changed. Nothing was deleted; submit it again.',
  '写入请求版本不匹配': 'The overwrite request has a different version. Please refresh.',
  '写入请求已变化，请重新提交': 'The overwrite request has changed. Please submit it again.',
  '拟写入内容已变化，禁止覆盖': 'The proposed content has changed, so the file was not overwritten.',
  '目标文件已变化，原文件未覆盖；请重新提交': 'The target file has changed; the original was not overwritten. Please submit it again.',
  '覆盖已有文件必须由用户在桌面明确批准，模型不能自行批准':
    'Overwriting an existing file must be approved by you on the desktop; the model cannot approve it.',
  '日志位置无效': 'The log position is not valid.',
  '日志分段无效': 'The log segment is not valid.',
  '目标可用空间不足（保留至少 1 GiB / 1%），未开始传输':
    'Not enough free space on the target (at least 1 GiB or 1% is kept free). The transfer did not start.',
  '接收目录发生变化，未继续传输': 'The receiving folder has changed, so the transfer did not continue.',
  '输入数据列表无效': 'The list of input data is not valid.',
  '来源服务器未登记所选数据': 'The source server has not registered the chosen data.',
  '隔离环境不可用': 'The isolated environment is not available.',
  '该账号未批准所选镜像': 'This account has not approved the chosen image.',
  'CPU 或可用内存不足': 'Not enough CPU or free memory.',
  '此任务正在准备，请勿并发提交': 'This task is being prepared; do not submit it again at the same time.',
  '调度记录不完整，请核对远程任务，勿重复提交': 'The dispatch record is incomplete. Check the remote task and do not submit it again.',
  '此任务编号已用于其他提交': 'This task ID is already used by another submission.',
  '旧记录缺少目标服务器，请核对后使用新任务编号': 'The earlier record names no target server. Check it, then use a new task ID.',
  '旧的准备记录缺少目标服务器，请先核对任务，勿直接重复提交': 'The earlier preparation record names no target server. Check the task first and do not simply submit it again.',
  '传输后未登记数据': 'The data was not registered after the transfer.',
};

// A native text with a variable part (a number, a name, a detail passed on)
// and how the page words it in English. `english` gets the match; a detail
// that is itself a native text is presented in turn.
interface NativeShape {
  shape: RegExp;
  english: (match: RegExpExecArray, language: Language) => string;
}

export const nativeShapesEn: readonly NativeShape[] = [
  { shape: /^无可用候选服务器：([^]*)$/, english: (m) => `No candidate server can take the run: ${m[1]}` },
  { shape: /^([^]*)尚不能运行：([^]*)$/, english: (m) => `${m[1]} cannot run yet: ${m[2]}` },
  {
    shape: /^计算节点环境准备已停止，原有环境保留：([^]*)$/,
    english: (m) => `The environment setup on the compute node stopped (${m[1]}); the previous environment is kept.`,
  },
  {
    shape: /^环境配置未完成，原有环境保留：([^]*)$/,
    english: (m, language) => `The environment setup did not finish; the previous environment is kept: ${presentNativeText(m[1]!, language)}`,
  },
  {
    shape: /^AUTH_SERVICE_UNAVAILABLE: 登录服务暂不可用（\d+），请稍后重试或联系管理员$/,
    english: () => 'The account service is temporarily unavailable. Please try again later or contact your administrator.',
  },
  {
    shape: /^用户级执行组件失败：([^]*)$/,
    english: (m, language) => `The workflow runner on the server failed: ${presentNativeText(m[1]!, language)}`,
  },
  {
    shape: /^服务器基础组件准备未完成：([^]*)$/,
    english: (m, language) => `The server's base components are not set up: ${presentNativeText(m[1]!, language)}`,
  },
  { shape: /^dsh 退出，代码 (-?\d+)$/, english: (m) => `The agent exited with code ${m[1]}.` },
  { shape: /^找不到自带的 Node 运行时：([^]*)$/, english: (m) => `The bundled Node runtime cannot be found: ${m[1]}` },
  { shape: /^无法管理对话后台生命周期：([^]*)$/, english: (m) => `The agent's background process could not be managed: ${m[1]}` },
  {
    shape: /^提交到 ([^]*) 的任务 ([^]*) 未获确认，请在该服务器刷新核对，禁止自动重复提交：([^]*)$/,
    english: (m, language) =>
      `The task ${m[2]} submitted to ${m[1]} was not confirmed. Refresh and check on that server; it will not be submitted again automatically: ${presentNativeText(m[3]!, language)}`,
  },
  { shape: /^内部错误：([^]*)$/, english: (m) => `Internal error: ${m[1]}` },
  // The SSH client's.
  { shape: /^SSH 请求无效：(\w+)$/, english: (m) => `The SSH request is not valid: ${m[1]}.` },
  { shape: /^SSH 操作超时（(\d+) 秒）$/, english: (m) => `The SSH operation timed out after ${m[1]} seconds.` },
  // Durable executions'.
  {
    shape: /^无法建立原调用收据：([^]*)$/,
    english: (m, language) => `The receipt of the original call could not be made: ${presentNativeText(m[1]!, language)}`,
  },
  {
    shape: /^任务状态查询未完成：([^]*)$/,
    english: (m, language) => `The task status could not be read: ${presentNativeText(m[1]!, language)}`,
  },
  // Transfers' and the relay's.
  {
    shape: /^传输 ([^]*) 未完成：([^]*)。已保留进度，可在数据传输记录中重试；原文件未改动$/,
    english: (m, language) =>
      `Transfer ${m[1]} did not finish: ${presentNativeText(m[2]!, language)} Its progress is kept and it can be ` +
      'retried from the data transfer records; the original files are unchanged.',
  },
  { shape: /^来源文件已变化：([^]*)$/, english: (m) => `A source file has changed: ${m[1]}` },
  { shape: /^来源文件读取失败：([^]*)$/, english: (m) => `A source file could not be read: ${m[1]}` },
  { shape: /^目标文件写入失败：([^]*)$/, english: (m) => `A file could not be written at the destination: ${m[1]}` },
  {
    shape: /^目标位置已有内容不同的文件，未覆盖：([^]*)$/,
    english: (m) => `A file with other content is already at the destination and was not overwritten: ${m[1]}`,
  },
  {
    shape: /^接收目录中已有同名的非文件夹项：([^]*)$/,
    english: (m) => `The receiving folder holds something other than a folder in the place of: ${m[1]}`,
  },
  {
    shape: /^接收目录中已有同名的非普通文件：([^]*)$/,
    english: (m) => `The receiving folder holds something other than a plain file in the place of: ${m[1]}`,
  },
  { shape: /^文件校验失败：([^]*)$/, english: (m) => `A file's checksum does not match: ${m[1]}` },
  {
    shape: /^传输 ([^ ]+) 未完成：([^]*)。已保留进度，可在数据传输记录中重试；原文件未改动$/,
    english: (m, language) =>
      `Transfer ${m[1]} did not finish: ${presentNativeText(m[2]!, language).replace(/\.$/, '')}. Its progress is kept and it can be continued from the transfers list; the original files are unchanged.`,
  },
  {
    shape: /^原始数据保护：不能写入、覆盖、移动或删除此路径：([^]*)$/,
    english: (m) => `Protected raw data: this path cannot be written, overwritten, moved or deleted: ${m[1]}`,
  },
  { shape: /^用户环境安装未完成：([^]*)$/, english: (m) => `Setting up the environment in your account did not finish: ${m[1]}` },
];

// A system error code the native side puts at the end of a text, in
// full-width brackets ("无法连接服务器（ECONNREFUSED）"): kept for the logs,
// never shown.
const CODE_TAIL = /（[A-Z][A-Z0-9_]*）$/;

// The native text as the page shows it in `language`.
export function presentNativeText(text: string, language: Language): string {
  const bare = text.replace(CODE_TAIL, '');
  if (language === 'en') {
    const english = nativeTextsEn[bare];
    if (english !== undefined) return english;
    for (const { shape, english: word } of nativeShapesEn) {
      const match = shape.exec(bare);
      if (match) return word(match, language);
    }
  }
  return bare.replace(CODE_HEAD, '');
}

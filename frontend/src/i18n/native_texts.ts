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
  '仅科研绘图界面可使用绘图': 'Drawing can only be used from the research drawing screen.',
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
  '任务指令记录无效': 'The task instructions record is not valid.',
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
  '执行组件的编译缓存已损坏并已清除，请重试': "The runner's compiled cache on the server was damaged and has been cleared. Please try again.",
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
  // Research plans, their generation by the model and the hand-off.
  'RESEARCH_INVALID: 研究内容格式不完整，或引用了不存在的资料':
    'The research content is incomplete or cites material that does not exist.',
  'RESEARCH_INVALID: 研究资料过多，请精简后再保存': 'There is too much research material. Please shorten it and save again.',
  'RESEARCH_INVALID: 不支持此研究操作': 'This research action is not supported.',
  'RESEARCH_INVALID: 模型返回的研究内容不完整，请重试': 'The research content from the model is incomplete. Please try again.',
  'RESEARCH_CONFLICT: 研究记录已在其他窗口更新，请重新加载后再保存':
    'The research record was updated in another window. Please reload it before saving.',
  'RESEARCH_CORRUPT: 已保存的研究记录无法读取，原文件已保留，请联系支持人员':
    'The saved research record cannot be read. The original file was kept; please contact support.',
  'RESEARCH_PROJECT: 项目文件夹无法访问': 'The project folder cannot be accessed.',
  'RESEARCH_PROJECT: 请选择有效的本地项目文件夹': 'Please choose a valid local project folder.',
  'RESEARCH_STORAGE: 研究记录保存位置无效': 'The place where research records are saved is not valid.',
  'RESEARCH_STORAGE: 研究记录保存位置无法访问': 'The place where research records are saved cannot be accessed.',
  'RESEARCH_STORAGE: 研究记录保存位置不能使用链接': 'The place where research records are saved must not be a link.',
  'RESEARCH_STORAGE: 无法创建研究记录文件夹': 'The folder for research records could not be created.',
  'RESEARCH_STORAGE: 研究记录正忙，请重试': 'The research records are busy. Please try again.',
  'RESEARCH_STORAGE: 研究记录保存失败': 'The research record could not be saved.',
  'RESEARCH_STORAGE: 研究记录保存失败，旧记录已保留': 'The research record could not be saved. The earlier record was kept.',
  'RESEARCH_STORAGE: 研究记录操作未完成，请重试': 'The research record action did not finish. Please try again.',
  'RESEARCH_ACCOUNT_CHANGED: 登录已变化，请重新打开项目': 'The signed-in account changed. Please reopen the project.',
  'RESEARCH_BUSY: 研究更新正忙，请稍后重试': 'Research updates are busy. Please try again later.',
  'RESEARCH_BUSY: 该更新已提交': 'This update has already been submitted.',
  'RESEARCH_BUSY: 停止操作已提交，日志记录未完成': 'The stop was submitted, but it could not be logged.',
  'RESEARCH_BUSY: 模型服务正忙，请稍后重试': 'The model service is busy. Please try again later.',
  'RESEARCH_CANCELLED: 已停止更新': 'The update was stopped.',
  'RESEARCH_MODEL: 模型连接失败，请重试': 'Connecting to the model failed. Please try again.',
  'RESEARCH_MODEL: 模型服务暂不可用，原有内容已保留，请稍后重试':
    'The model service is not available right now. The earlier content was kept; please try again later.',
  'RESEARCH_CONNECTION: 无法连接模型服务，请重新打开软件后重试':
    'The model service cannot be reached. Please reopen the program and try again.',
  'RESEARCH_IDLE_TIMEOUT: 模型服务长时间未返回新内容，原有内容已保留，请重试':
    'The model service sent nothing new for a long time. The earlier content was kept; please try again.',
  'RESEARCH_INTERRUPTED: 研究内容接收中断，原有内容已保留，请重试':
    'Receiving the research content was interrupted. The earlier content was kept; please try again.',
  'RESEARCH_MODEL_INVALID: 模型回复格式异常，原有内容已保留，请重试':
    "The model's reply is not in the expected form. The earlier content was kept; please try again.",
  'RESEARCH_TRUNCATED: 模型回复未完整生成，原有内容已保留，请重试':
    "The model's reply was not completed. The earlier content was kept; please try again.",
  'RESEARCH_LOGIN: 登录已失效，请重新登录后更新研究内容': 'Your sign-in has expired. Please sign in again to update the research.',
  'RESEARCH_PERMISSION: 当前账号暂不能使用模型服务，请联系管理员':
    'This account cannot use the model service yet. Please contact your administrator.',
  'RESEARCH_CONTEXT: 研究资料超出模型可接收范围，请精简资料后重试':
    'The research material is more than the model can take. Please shorten it and try again.',
  '研究交接内容不完整，请重新选择研究建议': 'The research hand-over is incomplete. Please choose the suggestion again.',
  '登录已变化，请重新打开项目后再交接': 'The signed-in account changed. Please reopen the project before handing over.',
  '研究项目与目标对话不匹配，请重新打开项目后重试':
    'The research project does not match the target conversation. Please reopen the project and try again.',
  '无法保存完整研究任务，原研究内容已保留，请重试':
    'The complete research task could not be saved. The research was kept; please try again.',
  '此交接编号已对应其他研究任务，请重新选择建议':
    'This hand-over ID already belongs to another research task. Please choose the suggestion again.',
  '交接状态暂时无法确认，请重试同一研究任务；完整内容已保留':
    'The hand-over cannot be confirmed right now. Please retry the same research task; the full content was kept.',
  '主对话尚未接收研究任务，请稍后重试；完整内容已保留':
    'The main conversation has not taken the research task yet. Please try again later; the full content was kept.',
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
  '用户的最新答复没有明确说明服务器类型，或与要保存的类型不符；请先询问用户：这是独立服务器还是集群登录节点？':
    "The user's latest answer does not say plainly which type of server this is, or names another type than the one to be saved. First ask the user: is this a standalone server or a cluster login node?",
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
  '传输后未登记数据': 'The data was not registered after the transfer.',  // The workflow runner's own texts: what its answers carry as errors, states and progress.
  // The workflow runner's environments on a server: Conda, the base setup and the checks of a prepared environment.
  '用户安装器准备未完成，请检查环境安装日志': 'The installer in your account is not ready. Check the environment\'s installation log.',
  'Conda 环境安装失败，原有环境未改变；请查看日志并修正安装方案':
    'Installing the Conda environment failed; the existing environment is unchanged. Check the log and correct the installation recipe.',
  '分析环境自检失败': 'The analysis environment failed its self-check.',
  '应用运行目录不能是链接': 'The program\'s working folder on the server must not be a link.',
  '环境尚未准备完成，请重新配置': 'The environment is not fully prepared. Set it up again.',
  '环境依赖锁已变化，请重新验证；不会自动重装':
    'The environment\'s dependency lock has changed. Verify it again; it is not reinstalled automatically.',
  '环境包记录已变化，请重新验证；不会自动重装':
    'The environment\'s package records have changed. Verify it again; it is not reinstalled automatically.',
  '计算环境镜像不在此服务器上；任务不会拉取镜像': 'The environment image is not on this server; tasks do not pull images.',
  '基础环境尚未就绪，可在后台按需配置；SSH 连接不受影响':
    'The base environment is not ready yet; it can be set up in the background when needed. The SSH connection is not affected.',
  '此镜像尚未安装到当前账号，请先配置环境': 'This image is not installed in this account yet. Set up the environment first.',
  '计算环境尚未登记；可选择 host:direct 使用服务器已有程序':
    'The environment is not registered. Choose host:direct to use the programs already on the server.',
  '已绑定环境的内容变化，任务未启动；请重新验证':
    'The bound environment has changed, so the task did not start. Verify the environment again.',
  'Zelqa 文件夹不属于当前账号': 'The program\'s folder on the server belongs to another account.',
  '容器配置不能是链接': 'The container configuration must not be a link.',
  // Preparing a workflow's environments and inputs.
  '环境准备时间预算应为 30 秒至 7 天': 'The time budget for preparing an environment must be between 30 seconds and 7 days.',
  '安装方案只能包含软件包、渠道和脚本名，且不能以“-”开头或含换行':
    'An installation recipe may hold only packages, channels and script names, none starting with "-" or containing a line break.',
  '流程源码尚未在服务器上就绪，请先同步流程源码': 'The workflow code is not on the server yet. Copy the workflow code first.',
  '同一请求编号的内容已变化，请使用新的请求编号': 'A request with this ID had other contents. Use a new request ID.',
  '此流程正在配置其他步骤或参数，请等待完成后再为新的选择生成计划。':
    'This workflow is setting up other steps or parameters. Wait until that finishes before planning the new selection.',
  '未找到当前账号的环境任务': 'No environment task of this account was found.',
  '选择步骤后，检查并配置所需环境。': 'Choose steps, then check and set up the environments they need.',
  '已排队，等待开始配置环境': 'Queued; the environment setup will start soon.',
  '正在配置环境': 'Setting up the environment',
  '环境已配置完成并通过检查': 'The environment is set up and passed its checks.',
  '环境配置已取消，原有环境保留': 'The environment setup was cancelled; the existing environment is kept.',
  '环境配置超过时间预算，原有环境保留': 'The environment setup exceeded its time budget; the existing environment is kept.',
  '环境配置已被新的请求取代，原有环境保留': 'The environment setup was replaced by a newer request; the existing environment is kept.',
  '安装进程尚未确认停止，正在核实': 'The installer has not yet confirmed that it stopped; checking.',
  '已核实没有存活的安装进程，启动未完成；原环境保留，可重试':
    'No installer is still running, but the setup did not finish. The existing environment is kept; you can try again.',
  '环境的批准已被撤回，未发布新环境': 'The approval of the environment was withdrawn; no new environment was published.',
  '取消共享构建需要用户明确操作': 'Cancelling a shared build needs your explicit action.',
  '流程准备只接受桌面可信请求': 'Workflow preparation accepts only trusted requests from the desktop.',
  '流程准备请求无效': 'The workflow preparation request is not valid.',
  '流程准备目录不能是链接': 'The workflow preparation folder must not be a link.',
  '流程准备标识无效': 'The workflow preparation ID is not valid.',
  '流程准备记录不存在': 'There is no such workflow preparation record.',
  '输入准备失败，请查看流程记录': 'Preparing the inputs failed. See the workflow records.',
  '正在计算节点准备输入；完成后自动继续': 'Preparing the inputs on a compute node; the run continues automatically afterwards.',
  '正在此服务器上校验输入文件；完成后自动继续': 'Checking the input files on this server; the run continues automatically afterwards.',
  '准备进程已结束': 'the process preparing them ended',
  '流程预处理必须在计算节点运行': 'Workflow preprocessing must run on a compute node.',
  '只有已停止的任务可以续跑': 'Only a stopped task can be resumed.',
  '流程准备请求在提交到调度系统前中断，未提交任何作业；请重新生成计划':
    'The workflow preparation request was interrupted before it was submitted to the scheduler; no job was submitted. Make the plan again.',
  // Workflow plans, runs and results.
  '流程源码与计划不一致，未运行': 'The workflow code does not match the plan, so nothing was run.',
  '流程源码包含越界路径，未运行': 'The workflow code holds a path that leads outside its folder, so nothing was run.',
  '参数须为对象': 'The parameters must be an object.',
  '不支持的一体化分析流程操作': 'This workflow operation is not supported.',
  '参数不能包含命令片段或多行脚本': 'Parameters cannot contain command fragments or multi-line scripts.',
  '运行方式由一体化分析流程决定，不能替换程序或脚本': 'The workflow decides how steps run; programs and scripts cannot be replaced.',
  '文件参数请使用服务器上的路径，不直接读取远程地址': 'File parameters take paths on the server; remote addresses are not read.',
  '参数层级过深': 'The parameters are nested too deeply.',
  '参数列表过长': 'A parameter list is too long.',
  '参数文本过长': 'A parameter text is too long.',
  '参数格式不正确': 'The parameters are not in the right format.',
  '请选择 1 至 100 个不重复的流程步骤': 'Choose 1 to 100 distinct workflow steps.',
  '结果前缀应为 1 至 80 个字符：字母或数字开头，其后为字母、数字、“.”、“_”或“-”':
    'The result prefix must be 1 to 80 characters: a letter or digit, followed by letters, digits, ".", "_" or "-".',
  '输入文件夹不存在或不可读取': 'The input folder does not exist or cannot be read.',
  '输入路径不能经过符号链接': 'The input path must not pass through a symbolic link.',
  '输入文件夹只能包含普通文件和文件夹': 'The input folder may hold only plain files and folders.',
  '固定执行组件未准备完成': 'The workflow\'s pinned runner is not fully set up.',
  '流程源码尚未准备完成，请重新检查运行环境': 'The workflow code is not fully prepared. Check the environment again.',
  '流程源码目录不能被重定向': 'The workflow code folder must not be redirected.',
  '流程源码不能是链接': 'The workflow code must not be a link.',
  '外部参考文件过多': 'There are too many external reference files.',
  '任务副本和结果准备空间不足，原文件未改动':
    'There is not enough space for the task\'s copy and its results; the original files are unchanged.',
  '请选择已配置的 Conda 环境': 'Choose a Conda environment that is set up.',
  '正式分析必须使用已登记的固定流程环境': 'A production analysis must use the workflow\'s registered, pinned environment.',
  '运行环境已登记；所选步骤所需软件以执行时检查为准':
    'The environment is registered; the software the chosen steps need is checked when they run.',
  '缺少真实用户任务指令': 'There is no instruction from you to run this task.',
  '计划不存在': 'There is no such plan.',
  '计划版本不匹配，请刷新后重新确认': 'The plan has a different version. Refresh and confirm it again.',
  '执行版本或服务器身份变化，请重新生成计划': 'The runner version or the server\'s identity has changed. Make the plan again.',
  '计划快照已变化，请重新生成计划': 'The plan\'s snapshot has changed. Make the plan again.',
  '输入文件发生变化，请重新生成计划': 'The input files have changed. Make the plan again.',
  '外部参考文件发生变化，请重新生成计划': 'The external reference files have changed. Make the plan again.',
  '运行环境已变化，请重新生成计划': 'The environment has changed. Make the plan again.',
  '步骤环境已变化，请重新生成计划': 'A step\'s environment has changed. Make the plan again.',
  '计划尚未由用户确认': 'You have not confirmed the plan yet.',
  '固化任务必须与本人确认的完整计划一致': 'The fixed task must match the complete plan you confirmed.',
  '任务尚未结束，请先查看进度或日志': 'The task has not finished yet. See its progress or log.',
  '结果记录缺失，请查看任务日志；不会将缺失的结果视为已完成':
    'The result record is missing. See the task log; missing results are never taken as complete.',
  '结果文件发生变化，不能使用旧结果摘要': 'The result files have changed, so the earlier result summary cannot be used.',
  '结果中没有这个文件': 'The results hold no such file.',
  '此文件类型或大小不能直接查看，请导出后打开': 'A file of this type or size cannot be shown here. Export it and open it.',
  '结果分页位置无效': 'The result page position is not valid.',
  '所选步骤已执行，结果与日志已保存': 'The chosen steps ran; results and logs are saved.',
  '执行未完成，查看日志了解原因': 'The run did not finish. See the log for the reason.',
  '模型只能提出计划，不能自行确认运行': 'The model can only propose a plan; it cannot confirm the run itself.',
  '续跑需要用户在分析页面确认': 'Resuming needs your confirmation on the analysis page.',
  '任务属于其他账号': 'The task belongs to another account.',
  '调度提交状态待核实，未重复启动': 'The scheduler submission is still to be checked; it was not started again.',
  '共享目录不能是符号链接': 'The shared folder must not be a symbolic link.',
  '任务仍在运行，请等待停止后续跑': 'The task is still running. Wait for it to stop before resuming.',
  '此前已由服务器接收的运行记录已从服务器上消失；如需再次运行，请用新的 executionId 调用 execute。':
    'The record of a run the server had accepted is gone from the server. To run it again, call execute with a new executionId.',
  '路径经过链接或链接循环，未完成操作':
    'The path goes through a link or a loop of links; nothing was done.',
  '路径在操作期间被移动、删除或替换，未完成操作；请刷新后重试':
    'The path was moved, removed or replaced during the operation; nothing was done. Refresh and try again.',
  '当前 SSH 账号没有此路径的权限，未完成操作':
    'This SSH account has no permission for this path; nothing was done.',
  '服务器磁盘空间或配额不足，未完成操作':
    'The server\'s disk or quota is full; nothing was done.',
  '文件系统只读，未完成操作':
    'The file system is read-only; nothing was done.',
  '服务器文件操作未完成，请刷新后重试':
    'The file operation on the server did not finish. Refresh and try again.',
  '无法检查样本配置中的文件，请重新生成计划':
    'The files named in the sample sheet could not be checked. Make the plan again.',
  '等待开始执行':
    'Waiting to start.',
  '等待调度器分配计算节点':
    'Waiting for the scheduler to assign a compute node.',
  '服务器类型只能按用户的答复保存，模型不能自行确认':
    'The server type is saved only as the user answered; the model cannot confirm it itself.',
  '分析归档只能由用户在分析结果界面管理':
    'Analysis archives are managed only by the user, on the analysis results page.',
  '只有已停止的失败或中断任务可以续跑': 'Only a stopped task that failed or was interrupted can be resumed.',
  '没有与任务相符的续跑快照，无法续跑': 'There is no resume snapshot that matches the task, so it cannot be resumed.',
  '从已校验步骤继续；此前输出保留在 attempt 目录': 'Continuing from the verified steps; earlier outputs are kept in the attempt folder.',
  '续跑快照不能包含外部链接': 'A resume snapshot cannot contain links that lead outside.',
  '空间不足，无法保存续跑快照；已有结果保留': 'There is not enough space to save a resume snapshot; existing results are kept.',
  '未核实计算节点分配': 'The compute node allocation was not verified.',
  '账号作用域无效': 'The account scope is not valid.',
  '日志页大小无效': 'The log page size is not valid.',
  // Where a server runs work: standalone or through Slurm.
  '服务器执行位置记录不能是链接': 'The server\'s placement record must not be a link.',
  '服务器执行位置记录无效，请重新确认服务器类型': 'The server\'s placement record is not valid. Confirm the server type again.',
  '无法判断服务器类型，尚未启动计算任务。请询问用户：这是可直接计算的独立服务器，还是必须提交作业的集群登录节点？确认后用 server_placement 保存设置；不要自行选择直接运行。':
    'The server type cannot be determined, so no computation was started. Ask the user: is this a standalone server that computes directly, or a cluster login node where jobs must be submitted? Save the answer with server_placement; do not choose direct running yourself.',
  '检测到调度客户端，但无法核实集群；未在连接节点运行分析':
    'A scheduler client was found, but the cluster could not be verified; no analysis was run on the connected node.',
  '登录节点主机名': 'login node host name',
  '计算任务必须在调度器分配的计算节点运行；未在连接节点启动计算':
    'Computation must run on compute nodes the scheduler allocates; nothing was started on the connected node.',
  '请先询问用户服务器类型，不能由模型猜测': 'Ask the user for the server type first; the model must not guess it.',
  '当前仍有集群迹象，不能将其标记为独立服务器；请先核实调度环境':
    'There are still signs of a cluster, so it cannot be marked as a standalone server. Check the scheduler setup first.',
  '通过 Slurm 提交计算节点作业': 'Jobs are submitted to compute nodes through Slurm.',
  '已确认独立服务器，在当前服务器运行': 'Confirmed as a standalone server; work runs on this server.',
  '当前调度分配不属于此账号': 'The current scheduler allocation belongs to another account.',
  '当前调度分配未运行': 'The current scheduler allocation is not running.',
  '无法核实计算节点': 'The compute nodes could not be verified.',
  '当前连接节点不在调度分配内': 'The connected node is not part of the scheduler allocation.',
  '调度记录目录不能是链接': 'The scheduler record folder must not be a link.',
  '服务器标识无效': 'The server ID is not valid.',
  '调度资源参数无效': 'The scheduler resource settings are not valid.',
  '此调度提交已有不同内容，需创建新的执行尝试': 'This scheduler submission already has other contents; a new attempt is needed.',
  '调度提交状态待核实，已保留提交标识，未重复启动':
    'The scheduler submission is still to be checked; its ID is kept and it was not started again.',
  '调度作业编号无效': 'The scheduler job ID is not valid.',
  '发现多个匹配的调度任务，保留记录并暂停恢复':
    'More than one matching scheduler job was found; the records are kept and recovery is paused.',
  '等待调度记账，未重新提交': 'Waiting for the scheduler\'s accounting; nothing was submitted again.',
  '无法核实原任务的终态记录。': 'The final state of the original task could not be verified.',
  // Files on a server: the workspace, writes, deletions and the recycle bin.
  '删除参数不正确': 'The deletion request is not valid.',
  '请提供路径和是否递归': 'Give the path and whether to delete recursively.',
  '删除目标不存在': 'The item to delete does not exist.',
  '未匹配到要删除的路径': 'No path matches what should be deleted.',
  '删除目录需要设置 recursive 为 true': 'Deleting a folder needs recursive set to true.',
  '回收站位于待删除目录内，无法将目录移动到自身内部；原文件未删除':
    'The recycle bin is inside the folder to delete, and a folder cannot move into itself; nothing was deleted.',
  '跨文件系统移入回收站需要保存完整副本，空间不足；尚未删除任何文件':
    'Moving to the recycle bin on another file system needs a full copy, and there is not enough space; nothing was deleted.',
  '回收副本校验未通过，原位置未清理': 'The copy in the recycle bin failed its check; the original location was not cleared.',
  '备份期间文件已变化，原位置未清理，请重新预览':
    'The files changed during the backup; the original location was not cleared. Look at the request again.',
  '部分清理未完成。完整的跨盘回收副本仍保留在回收站，请核对原位置后恢复；不自动重复删除':
    'Part of the clean-up did not finish. The full copy is still in the recycle bin; check the original location, then restore it. The deletion is not repeated automatically.',
  '服务器写入参数不正确': 'The write request is not valid.',
  '写入服务器文件需要绝对路径': 'Writing a file on the server needs an absolute path.',
  '源文件和目标文件相同': 'The source and target are the same file.',
  '请提供文本或结构化配置内容': 'Give the text or the structured configuration to write.',
  '保存原文件备份的空间不足，未覆盖原文件': 'There is not enough space to back up the original file, so it was not overwritten.',
  '原文件在备份时发生变化，未覆盖': 'The original file changed during the backup, so it was not overwritten.',
  '源目录在复制时发生变化，目标未覆盖': 'The source folder changed while it was copied, so the target was not overwritten.',
  '文本或文件写入的目标必须是普通文件；复制目录请提供目录源':
    'A text or file can only be written to a plain file; to copy a folder, give a folder as the source.',
  '当前 SSH 账号没有读取此路径的权限': 'This SSH account may not read this path.',
  '脚本已保存；可在服务器已有环境或指定环境中执行。':
    'The script is saved. It can run in an environment already on the server or in one you choose.',
  '工作文件夹不能是链接': 'The working folder must not be a link.',
  '工作子目录不能是链接': 'A folder inside the working folder must not be a link.',
  '工作文件夹不属于当前 SSH 账号': 'The working folder belongs to another SSH account.',
  '文件操作参数不正确': 'The file operation request is not valid.',
  '路径经过链接，未执行操作': 'The path passes through a link, so nothing was done.',
  '路径不存在': 'The path does not exist.',
  '写入和删除只能使用工作文件夹内的相对路径': 'Writing and deleting take only relative paths inside the working folder.',
  '读取位置或分页大小无效': 'The read position or page size is not valid.',
  '这是二进制文件，不能作为文本预览': 'This is a binary file and cannot be previewed as text.',
  '文件版本已改变，请从头读取或重新核实偏移位置': 'The file has changed. Read it from the start or check the position again.',
  '读取时文件发生变化，请重新读取': 'The file changed while it was read. Read it again.',
  '文本预览最多 1 MB；大文件请查看文件信息': 'Text previews are limited to 1 MB; for a larger file, see its details.',
  '只能预览普通文本文件': 'Only plain text files can be previewed.',
  '目标位置已有文件，不能覆盖': 'A file is already at the destination and cannot be overwritten.',
  '不能把目录移动到它自身内部': 'A folder cannot be moved into itself.',
  '回收记录不存在': 'There is no such recycle bin record.',
  '回收副本尚未校验完成，不能恢复': 'The copy in the recycle bin has not been checked yet, so it cannot be restored.',
  '原位置已有文件，不能覆盖': 'A file is already at the original location and cannot be overwritten.',
  '恢复副本校验失败，回收站原件仍保留': 'The restored copy failed its check; the item is still in the recycle bin.',
  '特殊文件不能复制，未执行操作': 'Special files cannot be copied, so nothing was done.',
  '请选择 HISAT2、Salmon、STAR、Bowtie2 或 BWA 索引': 'Choose a HISAT2, Salmon, STAR, Bowtie2 or BWA index.',
  '请先在一体化分析流程中检查并按需配置对应步骤的环境':
    'First check, and if needed set up, the environment of the matching step in the workflow.',
  '索引在工作文件夹内生成；完成后可以用于流程参数。':
    'The index is built in the working folder; once done, it can be used in workflow parameters.',
  '无法核对硬链接的原始数据保护范围，未执行修改': 'Whether hard links reach protected raw data could not be checked, so nothing was changed.',
  '路径在核对保护范围时发生变化，未执行修改': 'The path changed while its protection was checked, so nothing was changed.',
  // Analysis results and their archives.
  '通用 SSH 命令已保存启动环境；子进程环境及外部输入需按脚本核对':
    'For a plain SSH command the starting environment is saved; the environment of child processes and outside inputs must be checked against the script.',
  '缺少执行前快照；本次补录不能证明原始脚本和输入版本':
    'There is no snapshot from before the run; this late record cannot prove the original script and input versions.',
  '命令未声明专属工作目录或输出路径，已保存命令与日志，需补充结果位置':
    'The command named no working folder or output path of its own. The command and log are saved; the location of the results must be added.',
  '命令路径无法完全解析，需核对外部输入及产物': 'The command\'s paths could not be fully resolved; check its outside inputs and outputs.',
  '尚无执行前材料快照': 'There is no snapshot of the materials from before the run yet.',
  '已保存执行环境标识；依赖包精确版本需核对环境锁定文件':
    'The environment\'s ID is saved; the exact package versions must be checked against the environment\'s lock file.',
  '归档路径不能使用外部链接': 'Archived paths must not use links that lead outside.',
  '请选择普通文件': 'Choose a plain file.',
  '文件路径无效': 'The file path is not valid.',
  '归档路径无效': 'The archive path is not valid.',
  '执行记录作用域无效': 'The scope of the run record is not valid.',
  '执行成果不属于当前账号和项目': 'The run\'s results belong to another account or project.',
  '分析仍在运行，请等待结束后归档': 'The analysis is still running. Archive it once it has finished.',
  '归档操作无效': 'The archive operation is not valid.',
  '分析归档尚未就绪，请稍后刷新': 'The analysis archive is not ready yet. Refresh later.',
  '登录账号已变化，请重新打开分析结果': 'The signed-in account changed. Open the analysis results again.',
  '分析归档暂不可用，请稍后刷新': 'The analysis archive is unavailable right now. Refresh later.',
  '对话服务尚未就绪，请稍后刷新': 'The conversation service is not ready yet. Refresh later.',
  '归档读取失败': 'The archive could not be read.',
  '分析成果尚未归档，请等待或重试归档': 'The analysis results are not archived yet. Wait, or archive them again.',
  '部分 SSH 归档记录暂不可读': 'Some SSH archive records cannot be read right now.',
  '结果页码无效': 'The result page number is not valid.',
  '文件页码无效': 'The file page number is not valid.',
  '请选择文件': 'Choose a file.',
  '文件不在本次分析成果中': 'The file is not part of this analysis\'s results.',
  '文件未登记': 'The file is not registered.',
  '读取长度无效': 'The read length is not valid.',
  '该文件不是本次分析的新产物': 'This file was not made by this analysis.',
  '文件已变化，请刷新预览': 'The file has changed. Refresh the preview.',
  '文件正在变化，请刷新预览': 'The file is changing. Refresh the preview.',
  '成果文件校验失败，请核对原始文件': 'A result file failed its check. Check the original file.',
  '请选择 1–500 个文件，或下载完整成果包': 'Choose 1 to 500 files, or download the complete result package.',
  '文件不在成果清单中': 'The file is not in the result list.',
  '打包期间成果文件发生变化，请重试下载': 'Result files changed while they were packed. Download again.',
  '分析任务不存在': 'There is no such analysis task.',
  '分析成果不属于当前账号': 'The analysis results belong to another account.',
  '归档进程启动失败，请在分析结果中重试归档': 'The archiving process could not start. Archive again from the analysis results.',
  '归档记录暂不可读': 'The archive record cannot be read right now.',
  '归档参数无效': 'The archive request is not valid.',
  '成果不属于当前项目或对话': 'The results belong to another project or conversation.',

  // Drawing: diagrams and molecular displays.
  '绘图内容无效': 'The drawing request is not valid.',
  '绘图内容过大': 'The drawing request is too large.',
  '绘图操作不支持': 'This drawing action is not supported.',
  '绘图操作未完成，请重试': 'The drawing action did not finish. Please try again.',
  '请填写绘图要求': 'Please describe what to draw.',
  '模型连接失败': 'Could not connect to the model.',
  '绘图服务连接中断，请重试': 'The connection to the drawing service broke off. Please try again.',
  '模型服务暂不可用，请检查账号服务状态后重试': "The model service is unavailable. Check your account's service status and try again.",
  '模型回复不完整，请重试': "The model's reply was incomplete. Please try again.",
  '图内容过多，请减少节点或分成多张图': 'The drawing holds too much. Use fewer nodes or split it into several drawings.',
  '登录已变化，请重新生成': 'The sign-in changed. Please generate again.',
  '未收到绘图内容': 'No drawing was received.',
  '图片格式不支持': 'This image format is not supported.',
  '图片格式无效': 'The image is not valid.',
  '图片为空或超过大小限制': 'The image is empty or too large.',
  '无法新建绘图文件': 'The drawing file could not be created.',
  '文件保存未完成': 'The file was not saved completely.',
  '请选择有效的本地项目文件夹': 'Please choose a valid local project folder.',
  '无法在项目中新建绘图文件夹': 'A drawing folder could not be created in the project.',
  '无法创建结果文件夹': 'The result folder could not be created.',
  '绘图文件无效': 'The drawing file is not valid.',
  '结构文件无效': 'The structure file is not valid.',
  '相互作用图过大': 'The interaction picture is too large.',
  '无法打开绘图文件': 'The drawing file could not be opened.',
  '绘图文件无法读取': 'The drawing file could not be read.',
  '绘图文件过大': 'The drawing file is too large.',
  '不是有效的绘图文件': 'This is not a valid drawing file.',
  '不支持此导出格式': 'This export format is not supported.',
  '保存位置无效': 'The save location is not valid.',
  '图片保存失败': 'The image could not be saved.',
  // Drawing: requests passed between the page and the drawing editor.
  '绘图来源信息无效': "The drawing's source details are not valid.",
  'UNAUTHORIZED: 登录账号已变化': 'The signed-in account has changed.',
  '缺少绘图请求编号': 'The drawing request has no ID.',
  '绘图请求编号无效': "The drawing request's ID is not valid.",
  '绘图请求不存在': 'There is no such drawing request.',
  '无法读取绘图请求': 'The drawing request could not be read.',
  '绘图请求过大': 'The drawing request is too large.',
  '绘图请求无效': 'The drawing request is not valid.',
  '绘图请求已记录，请查询现有回执': 'This drawing request is already recorded. Check its existing receipt.',
  '绘图请求不属于当前账号': 'The drawing request belongs to another account.',
  '绘图操作已取消': 'The drawing action was cancelled.',
  '绘图操作已过期，请检查画布状态后重试': 'The drawing action has expired. Check the canvas, then try again.',
  '绘图连接操作无效': 'The action sent to the drawing editor is not valid.',
  '原生编辑器未完成操作，请打开科研绘图后检查画布和保存记录；未自动重复执行':
    'The drawing editor did not finish the action. Open the figure editor and check the canvas and its save history; the action was not repeated automatically.',
  '绘图操作已取消，请检查画布或保存记录': 'The drawing action was cancelled. Check the canvas or its save history.',
  // Drawing: changes asked of the model.
  '所选对象过多，请缩小修改范围': 'Too many objects are selected. Select fewer to change.',
  '模型连接中断，原图已保留': 'The connection to the model broke off. The original figure is kept.',
  '模型修改未完成，原图已保留': "The model's change did not finish. The original figure is kept.",
  '模型返回无效，原图已保留': "The model's reply was not valid. The original figure is kept.",
  '请选择可编辑对象': 'Select an object that can be edited.',
  '模型没有返回修改内容': 'The model returned no changes.',
  '模型返回的局部修改格式无效，原图已保留': "The model's changes were not in a valid format. The original figure is kept.",
  // Drawing: PDF pages and imported images.
  'PDF 超过 50 MB，请先拆分后重试': 'The PDF is larger than 50 MB. Split it, then try again.',
  '无法启动 PDF 组件，请检查软件安装是否完整': 'The PDF component could not start. Check that the program is fully installed.',
  'PDF 组件状态读取失败': "The PDF component's status could not be read.",
  'PDF 操作等待超时，请减少页数或稍后重试': 'The PDF operation timed out. Use fewer pages or try again later.',
  'PDF 结果读取失败': 'The PDF result could not be read.',
  'PDF 结果过大，请减少页数后重试': 'The PDF result is too large. Use fewer pages, then try again.',
  'PDF 组件返回内容无效，请重试': 'The PDF component returned something that is not valid. Please try again.',
  '请选择 SVG、PNG、JPG 或 WebP 图片': 'Choose an SVG, PNG, JPG or WebP image.',
  '单个文件不能超过 50 MB': 'Each file must be 50 MB or smaller.',
  // Drawing: molecular interactions.
  '结果过大，请减少姿势数': 'The result is too large. Use fewer poses.',
  '服务器未返回结果。请检查所选 Python 环境已安装 prolif==2.1.0。':
    'The server returned no result. Check that prolif==2.1.0 is installed in the chosen Python environment.',
  '无法启动分析环境，请检查 Python 路径或软件安装': 'The analysis environment could not start. Check the Python path or the installation.',
  '无法传入结构': 'The structure could not be passed to the analysis.',
  '无法读取分析输出': "The analysis's output could not be read.",
  '无法读取分析日志': "The analysis's log could not be read.",
  '无法读取分析状态': "The analysis's status could not be read.",
  '计算等待超时，请检查环境进程后再重试，避免重复提交':
    'The calculation timed out. Check the process in the environment before trying again, so it is not submitted twice.',
  '分析输出读取失败': "The analysis's output could not be read.",
  '分析结果不完整，请检查环境后重试': 'The analysis result is incomplete. Check the environment, then try again.',
  '结果传输不完整': 'The result was not transferred completely.',
  '结果解压失败': 'The result could not be unpacked.',
  '结果内容无效': 'The result is not valid.',
  '分析结果格式无效': 'The analysis result is not in a valid format.',
  '结构内容无效': 'The structure is not valid.',
  '环境路径无效': 'The environment path is not valid.',
  // Statistical figures: suggested plots.
  '绘图建议使用了不存在的数据列': 'The suggested plot uses a data column that does not exist.',
  '绘图建议包含不支持的操作': 'The suggested plot includes an action that is not supported.',
  '绘图建议不完整': 'The suggested plot is incomplete.',
  '绘图字段信息无效': 'The column details for the plot are not valid.',
  '请先导入数据': 'Import data first.',
  '数据列索引不能重复': 'A data column cannot be chosen twice.',
  '缺失值统计无效': 'The count of missing values is not valid.',
  '图形类型无效': 'The plot type is not valid.',
  '数据列索引无效': 'The data column is not valid.',
  '字段信息过多，请减少列数或缩短列名': 'There are too many column details. Use fewer columns or shorter column names.',
  '绘图建议不是有效配置，请重试': 'The suggested plot is not a valid setup. Please try again.',
  '绘图建议格式无效': 'The suggested plot is not in a valid format.',
  '数据字段信息无效': 'The data column details are not valid.',
  // Statistical figures: drawing.
  '无法建立绘图临时目录': 'A temporary folder for the plot could not be created.',
  '无法准备绘图数据': 'The data for the plot could not be prepared.',
  '无法准备绘图参数': 'The plot settings could not be prepared.',
  '无法准备绘图脚本': 'The plot script could not be prepared.',
  '无法准备绘图组件': 'The plotting component could not be prepared.',
  '无法准备导出设置': 'The export settings could not be prepared.',
  '无法建立绘图日志': 'The plot log could not be created.',
  '无法启动统计绘图组件，请检查完整安装环境。': 'The statistical plotting component could not start. Check that the program is fully installed.',
  '无法读取绘图进程状态': "The plotting process's status could not be read.",
  '无法读取绘图行数': 'The number of plotted rows could not be read.',
  '导出格式无效': 'The export format is not valid.',
  '报告编码无效': 'The report is not validly encoded.',
  '绘图结果格式无效': 'The plot result is not in a valid format.',
  '图像结果过大，请减小尺寸或数据量': 'The image is too large. Reduce its size or the amount of data.',
  'SVG 编码无效': 'The SVG is not validly encoded.',
  '绘图文件过大，请减小尺寸或数据量': 'The plot file is too large. Reduce its size or the amount of data.',
  '任务参数使用了不存在的数据列': 'The task settings use a data column that does not exist.',
  '任务选择列无效': 'A column chosen for the task is not valid.',
  '请至少选择两个有效数值列。': 'Choose at least two valid numeric columns.',
  '至少需要三个完整观测；请检查缺失值。': 'At least three complete observations are needed. Check for missing values.',
  'ROC 需要两种真实类别，并明确指定其中的阳性类别。':
    'A ROC curve needs exactly two true classes, with one of them set as the positive class.',
  '区间需满足下限 ≤ 估计值 ≤ 上限。': 'Each interval must satisfy lower bound ≤ estimate ≤ upper bound.',
  '配对图需要 2 至 60 个条件。': 'A paired plot needs 2 to 60 conditions.',
  '同一个体在同一条件下有重复记录，请先明确分析单位。':
    'The same subject has more than one record under the same condition. Decide the unit of analysis first.',
  'UpSet 集合列只能包含 0、1 或缺失值。': 'UpSet set columns may only hold 0, 1 or missing values.',
  'UpSet 最多支持 12 个集合、200 个观测交集；不会自动截取数据。':
    'UpSet supports at most 12 sets and 200 observed intersections. The data is not cut down automatically.',
  '注释列需完整且最多 60 个类别。': 'The annotation column must be complete and have at most 60 categories.',
  '导出尺寸过大或 DPI 无效，请降低尺寸或选择 144/300/600 dpi。':
    'The export size is too large or the DPI is not valid. Reduce the size or choose 144, 300 or 600 dpi.',
  'ggplot2 无法加载，请使用完整安装包修复统计绘图组件。':
    'ggplot2 could not be loaded. Repair the statistical plotting component with the full installer.',
  '绘图参数无效，请检查样式设置。': 'The plot settings are not valid. Check the style settings.',
  'P 值须为 0 至 1，不能使用已经取负对数的列。': 'P values must be between 0 and 1; a column already on a negative log scale cannot be used.',
  '富集比例须为 0 至 1 的数值或有效的 a/b 比值。': 'Enrichment ratios must be numbers between 0 and 1 or valid a/b ratios.',
  '富集计数须为正整数。': 'Enrichment counts must be positive whole numbers.',
  '热图行标识不能重复，请检查所选列。': 'Heatmap row labels must be unique. Check the chosen column.',
  '热图最多支持 200 行、50 个数值列。': 'A heatmap supports at most 200 rows and 50 numeric columns.',
  '标准化列或行含零方差，请关闭标准化或检查数据。':
    'A column or row to be scaled has zero variance. Turn scaling off or check the data.',
  '含缺失值的热图暂不支持聚类或标准化。': 'Clustering and scaling are not yet supported for heatmaps with missing values.',
  '密度图和小提琴图每组至少需要两个有效观测值。': 'Density and violin plots need at least two valid observations in each group.',
  '数值列含有非数值，请检查列选择或数据。': 'A numeric column holds values that are not numbers. Check the chosen columns or the data.',
  '所选列没有可绘制的有效数据。': 'The chosen columns hold no valid data to plot.',
  '分组超过 60 个，请检查分组列。': 'There are more than 60 groups. Check the grouping column.',
  '请导入含 1 至 100000 行数据的表格。': 'Import a table with 1 to 100000 rows of data.',
  '表格格式无效，请检查分隔符和每行列数。': 'The table is not in a valid format. Check the separator and the number of columns in each row.',
  '内置统计绘图组件缺失，请使用完整安装包修复。':
    'The built-in statistical plotting component is missing. Repair it with the full installer.',
  '绘图超过两分钟，已停止。请减小数据量或图形尺寸。':
    'Plotting took more than two minutes and was stopped. Reduce the amount of data or the figure size.',
  'R 出图失败，请检查数据选择及 PNG、Cairo PDF 图形设备。':
    'R could not draw the plot. Check the chosen data and the PNG and Cairo PDF graphics devices.',
  // Statistical figures: plot requests.
  '请选择有效的图形和数据格式': 'Choose a valid plot type and data format.',
  '绘图数据不能为空': 'The plot data cannot be empty.',
  '请至少选择两个分析数值列': 'Choose at least two numeric columns to analyse.',
  '请选择热图数值列': 'Choose the numeric columns for the heatmap.',
  '请填写阳性类别': 'Enter the positive class.',
  '导出图像超过 4000 万像素，请降低尺寸或分辨率': 'The exported image would exceed 40 million pixels. Reduce the size or resolution.',
  '绘图参数应为对象': 'The plot settings must be an object.',
  '绘图选项无效': 'A plot option is not valid.',
  '绘图开关无效': 'A plot switch is not valid.',
  '绘图数值无效': 'A plot value is not valid.',
  '分组顺序最多 60 项': 'The group order can have at most 60 entries.',
  '分组名称不能为空或重复': 'Group names cannot be empty or repeated.',
  '热图最多 50 个数值列': 'A heatmap can have at most 50 numeric columns.',
  '热图列不能重复': 'A heatmap column cannot be chosen twice.',
  '图片编码无效': 'The image is not validly encoded.',
  '图片格式无效或过大': 'The image format is not valid or the image is too large.',
  '请选择有效的数据列': 'Choose a valid data column.',
  '绘图参数文字无效或过长': 'A text in the plot settings is not valid or is too long.',
  // Statistical figures: saved tasks.
  '无法在项目中新建绘图任务文件夹': 'A folder for the plot task could not be created in the project.',
  '任务图片数据过大': "The task's image data is too large.",
  '任务SVG过大': "The task's SVG is too large.",
  '结果行数无效': 'The row counts of the result are not valid.',
  '结果提示无效': 'The warnings of the result are not valid.',
  '不是受支持的统计绘图任务': 'This is not a supported statistical plot task.',
  '任务数据列无效': "The task's data columns are not valid.",
  '任务数据列名不能为空': "The task's data column names cannot be empty.",
  '输入来源无效': 'The input source is not valid.',
  '输入来源信息过长': 'The input source details are too long.',
  '无法保存任务记录': 'The task record could not be saved.',
  '任务无法保存': 'The task could not be saved.',
  '任务文件过大': 'The task file is too large.',
  '任务文件路径无效': 'The task file path is not valid.',
  '不是有效的统计绘图任务文件': 'This is not a valid statistical plot task file.',
  '请选择 .pdf 文件名': 'Choose a file name ending in .pdf.',
  'PDF 保存失败': 'The PDF could not be saved.',
  // Analysis results and their archives.
  '启动环境记录缺失或不完整，执行环境未知':
    'The record of the starting environment is missing or incomplete, so the environment the command ran in is unknown.',
  // The knowledge base and its RAGFlow server.
  '请先填写 RAGFlow 地址': 'Enter the address of the RAGFlow server first.',
  'RAGFlow 地址必须使用 HTTP 或 HTTPS': 'The RAGFlow address must begin with http:// or https://.',
  '请先填写 RAGFlow API 密钥': 'Enter the RAGFlow API key first.',
  'RAGFlow 返回错误': 'The RAGFlow server reported an error.',
  '知识库标识无效': 'The knowledge base id is not valid.',
  '文件夹不存在': 'The folder does not exist.',
  '无法保存知识库文件夹列表': 'The list of watched knowledge folders could not be saved.',
  // Knowledge-base questions: the service client, the stream, the running
  // questions and their cancel.
  '请求标识无效': 'The request identifier is not valid.',
  '会话标识无效': 'The session identifier is not valid.',
  '不支持此知识库操作': 'This knowledge-base action is not supported.',
  '请输入 1–8000 字的问题': 'Please enter a question of 1 to 8,000 characters.',
  '消息内容无效': 'The message is not valid.',
  '来源内容过大': 'The sources are too large.',
  '图片地址无效': 'The image address is not valid.',
  '此图片来源暂不支持': 'Images from this source are not supported yet.',
  '确认删除': 'Confirm deletion',
  '删除此知识库会话及全部消息？此操作不可撤销。':
    'Delete this knowledge-base session and all its messages? This cannot be undone.',
  '已取消删除': 'The deletion was cancelled.',
  '无法连接知识库': 'The knowledge base cannot be reached.',
  '知识库响应超时或连接中断，请稍后重试':
    'The knowledge base did not answer in time or the connection broke off. Please try again later.',
  '知识库返回异常，请稍后重试': 'The knowledge base gave an unexpected answer. Please try again later.',
  'UNAUTHORIZED: 登录已变化，请重新登录': 'The sign-in has changed. Please sign in again.',
  '知识库请求未完成，请稍后重试': 'The knowledge-base request did not finish. Please try again later.',
  '会话不存在或已被删除，请刷新列表': 'The session does not exist or was deleted. Please refresh the list.',
  '知识库正在更新或暂不可用，请稍后重试':
    'The knowledge base is being updated or is unavailable. Please try again later.',
  'QA_TIMEOUT: 检索超时，请重试': 'The search timed out. Please try again.',
  'FORBIDDEN: 当前账号没有知识库问答权限，请联系管理员':
    'This account may not use knowledge-base questions. Please contact your administrator.',
  'QA_UNAVAILABLE: 知识库服务暂不可用，请稍后重试':
    'The knowledge-base service is unavailable. Please try again later.',
  'QA_INVALID_CITATION: 引用核对未完成，请重试': 'The citations could not be checked. Please try again.',
  'BALANCE_INSUFFICIENT: 余额不足，请充值或订阅': 'The balance is not sufficient. Please top up or subscribe.',
  'QA_REQUEST_FAILED: 知识库请求未完成，请联系管理员':
    'The knowledge-base request did not finish. Please contact your administrator.',
  'QA_REQUEST_FAILED: 知识库请求未完成，请重试': 'The knowledge-base request did not finish. Please try again.',
  'QA_STREAM_INVALID: 知识库返回异常，请稍后重试':
    'The knowledge base gave an unexpected answer. Please try again later.',
  '请求状态不可用': 'The state of the request is not available.',
  '知识库请求过多，请稍后重试': 'There are too many knowledge-base requests. Please try again later.',
  '该查询已提交': 'This question has already been submitted.',
  '无法保存问答记录': 'The question record could not be saved.',
  '取消请求未能送达云端': 'The cancel request did not reach the cloud.',
  '云端取消状态暂时无法确认': 'Whether the cloud cancelled the question cannot be confirmed yet.',
  '无法读取检索请求': 'The search request could not be read.',
  '检索问题过长': 'The search request is too long.',
  '检索请求无效': 'The search request is not valid.',
  '知识库请求未完成': 'The knowledge-base request did not finish.',
  '图片保存未完成': 'Saving the image did not finish.',
  '知识库连接中断，请重试': 'The connection to the knowledge base broke off. Please try again.',
  'QA_CONNECTION_CLOSED: 知识库连接中断，请重试': 'The connection to the knowledge base broke off. Please try again.',
  'QA_CONNECTION_CLOSED: 知识库连接意外关闭，请重试': 'The knowledge base closed the connection unexpectedly. Please try again.',
  'QA_STREAM_CLOSED: 问答窗口已关闭': 'The question-answering window was closed.',
  // Answer images: shown, kept with their conversation, saved.
  'IMAGE_STORAGE: 图片未能保留到会话，请重试保存': 'The image could not be kept with the conversation. Please try again.',
  'IMAGE_SESSION_DELETED: 此问答已删除': 'This question-answering session has been deleted.',
  'UNAUTHORIZED: 登录已过期，请重新登录后查看图片': 'Your sign-in has expired. Please sign in again to see the image.',
  'IMAGE_DENIED: 图片链接已失效或访问被拒绝，请重新获取回答中的图片':
    'The image link has expired or access was refused. Please get the images of the answer again.',
  'IMAGE_MISSING: 文献图片暂不可用，请稍后重新加载': 'The literature image is not available. Please reload it later.',
  'IMAGE_UNAVAILABLE: 图片服务暂不可用，请稍后重新加载': 'The image service is not available. Please reload later.',
  '返回内容不是支持的图片': 'The answer is not an image of a supported type.',
  '图片加载中断，请重试': 'Loading the image broke off. Please try again.',
  '图片超过大小限制': 'The image is larger than allowed.',
  '图片保存失败，请检查保存位置': 'The image could not be saved. Please check where you save it.',
  // The memory panes: the cloud's user memory and the agent's local memory.
  '不支持此记忆操作': 'This memory action is not supported.',
  '记忆条目标识无效': 'The memory entry identifier is not valid.',
  '记忆开关参数无效': 'The memory switch value is not valid.',
  '读取云端记忆需要有效登录，请重新登录': 'Reading the cloud memory needs a valid sign-in. Please sign in again.',
  '当前账号服务不支持云端记忆': "This account's service does not offer a cloud memory.",
  '云端记忆暂不可用，请稍后重试': 'The cloud memory is not available. Please try again later.',
  '云端记忆返回异常，请稍后重试': 'The cloud memory gave an unexpected answer. Please try again later.',
  '云端记忆接口暂不可用，请稍后重试': 'The cloud memory service is not available. Please try again later.',
  '记忆条目已不存在，请刷新列表': 'The memory entry no longer exists. Please refresh the list.',
  '登录账号已变化，请重新打开用户记忆': 'The signed-in account has changed. Please open the user memory again.',
  '记忆参数无效': 'The memory request is not valid.',
  '记忆参数无效或内容过长': 'The memory request is not valid or its content is too long.',
  '本地记忆尚未就绪，请重新打开软件': 'The local memory is not ready yet. Please reopen the program.',
  '本地记忆暂不可用，请重试或重新打开软件':
    'The local memory is not available. Please try again or reopen the program.',
  '本地记忆暂不可用，请重试': 'The local memory is not available. Please try again.',
  '对话服务尚未就绪，请稍后重试': 'The conversation service is not ready yet. Please try again later.',
  // The project document, its material worker, the education service and the beginner guide.
  'PDF 来源页码无效': 'The PDF page numbers of a material are not valid.',
  'PDF 页数无效': 'The PDF page count of a material is not valid.',
  '不支持此项目书操作': 'This proposal operation is not supported.',
  '仅教育科研界面可使用科研服务': 'Only the education view can use the education service.',
  '保存正忙': 'Saving is busy.',
  '删除目标无效': 'The item to delete is not valid.',
  '删除结果读取失败': 'The result of the deletion could not be read.',
  '删除请求失败': 'The delete request failed.',
  '删除请求失败，请重试': 'The delete request failed. Please try again.',
  '大纲结构无效': 'The outline is not valid.',
  '文件选择未完成': 'The file choice was not completed.',
  '新手指南保存失败，请检查文件夹权限后重试': 'The beginner guide could not be saved. Check the folder\'s permissions and try again.',
  '无法保存项目书': 'The proposal cannot be saved.',
  '无法保留旧版本': 'The previous version cannot be kept.',
  '无法写入采集请求': 'The collection request cannot be written.',
  '无法创建项目书目录': 'The proposal folder cannot be created.',
  '无法打开文件选择框': 'The file dialog cannot be opened.',
  '无法检查科研服务': 'The education service cannot be checked.',
  '无法管理采集进程': 'The collection process cannot be managed.',
  '无法读取采集结果': 'The collection result cannot be read.',
  '服务器材料来源无效': 'The server source of a material is not valid.',
  '本地教育科研准备超时，请检查网络后重试': 'Preparing the local education service timed out. Check your network and try again.',
  '材料内容无效': 'The content of a material is not valid.',
  '材料字段缺失': 'A material is missing a field.',
  '材料编号无效': 'A material ID is not valid.',
  '材料编号重复': 'A material ID is used twice.',
  '材料解析输出过大': 'The converted material is too large.',
  '材料采集组件无法启动': 'The material collector cannot start.',
  '材料采集结果无法读取': 'The collected material cannot be read.',
  '材料采集返回无效结果': 'The material collector returned an invalid result.',
  '材料链接无效': 'A link of a material is not valid.',
  '来源无效': 'The source is not valid.',
  '版本溢出': 'The revision number has reached its limit.',
  '申报依据来源无效': 'A requirement refers to no material.',
  '科研服务启动失败': 'The education service failed to start.',
  '科研服务启动失败，请检查安装是否完整': 'The education service failed to start. Check that the installation is complete.',
  '科研服务地址无效': 'The education service\'s address is not valid.',
  '科研服务连接失败': 'Connecting to the education service failed.',
  '结果列表读取失败': 'The file list could not be read.',
  '缺少 PDF 页码': 'The PDF page numbers are missing.',
  '缺少版本': 'The revision is missing.',
  '请先保存该材料并选择有效页码': 'Save this material first and choose a valid page.',
  '请先打开教育科研': 'Please open the education view first.',
  '请选择服务器': 'Please choose a server.',
  '请选择项目': 'Please choose a project.',
  '请选择项目文件夹': 'Please choose a project folder.',
  '账号已变化，请重新打开项目书': 'The account has changed. Please reopen the proposal.',
  '采集超时，请重试此项': 'Collection timed out. Please retry this item.',
  '采集进程异常': 'The collection process failed.',
  '页码无效': 'The page number is not valid.',
  '项目书保存失败，旧版本仍保留': 'The proposal could not be saved; the previous version is kept.',
  '项目书写入失败': 'Writing the proposal failed.',
  '项目书字段缺失': 'The proposal is missing a field.',
  '项目书已在其他窗口更新，请重新打开；当前修改未覆盖保存':
    'The proposal was updated in another window. Please reopen it; your changes were not saved over it.',
  '项目书操作未完成，请重试': 'The proposal operation did not finish. Please try again.',
  '项目书材料过多，请减少材料': 'The proposal has too much material. Please remove some.',
  '项目书格式错误': 'The proposal\'s format is not valid.',
  '项目书目录不能使用链接': 'The proposal folder must not be a link.',
  '项目书目录无法读取': 'The proposal folder cannot be read.',
  '项目书结构无效': 'The proposal\'s structure is not valid.',
  '项目书记录损坏，原文件已保留': 'The stored proposal is damaged; the original file is kept.',
  '项目书记录过大': 'The stored proposal is too large.',
  '项目书读取失败': 'Reading the proposal failed.',
  '项目目录无法访问': 'The project folder cannot be accessed.',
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
  {
    shape: /^([^]*)尚不能运行：([^]*)。请先检查并配置所选步骤。$/,
    english: (m, language) =>
      `${m[1]} cannot run yet: ${withoutStop(presentNativeText(m[2]!, language))}. Check and set up the chosen steps first.`,
  },
  { shape: /^([^]*)尚不能运行：([^]*)$/, english: (m) => `${m[1]} cannot run yet: ${m[2]}` },
  {
    shape: /^正在校验输入文件：已读 ([^]*) \/ ([^]*)；完成后自动继续$/,
    english: (m) => `Checking the input files: ${m[1]} of ${m[2]} read; the run continues automatically afterwards.`,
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
  // A workflow conversation's binding record that could not be created.
  {
    shape: /^无法创建流程绑定记录：([^]*)$/,
    english: (m, language) => `The workflow binding record could not be created: ${presentNativeText(m[1]!, language)}`,
  },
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
  // The workflow runner's: a fixed text ahead of a detail (a path, a name,
  // or a text of its own, presented in turn).
  ...prefixed([
    ['采集期间文件发生变化 ', 'A file changed while it was collected: '],
    ['采集期间结果发生变化 ', 'A result changed while it was collected: '],
    ['输入或输出目录是外部链接 ', 'An input or output folder is a link that leads outside: '],
    ['代码中的凭据已移除 ', 'Credentials were removed from the code: '],
    ['已移除代码或配置中的凭据 ', 'Credentials were removed from code or configuration: '],
    ['归档时结果已变化 ', 'A result changed while it was archived: '],
    ['归档后结果已变化 ', 'A result changed after it was archived: '],
    ['归档时文件仍在变化 ', 'A file was still changing when it was archived: '],
    ['输入链接需核对 ', 'An input link needs checking: '],
    ['结果链接需要单独核对 ', 'A result link needs checking on its own: '],
    ['输入文件已变化 ', 'An input file has changed: '],
    ['Slurm 作业提交失败：', 'Submitting the Slurm job failed: '],
    ['Slurm 作业取消失败：', 'Cancelling the Slurm job failed: '],
    ['写入未完成，原文件已从备份恢复：', 'The write did not finish; the original file was restored from its backup: '],
    ['无法列出服务器上的容器镜像：', 'The container images on the server could not be listed: '],
    ['计划中没有这个步骤：', 'The plan has no such step: '],
    ['步骤已结束，但缺少约定的结果文件：', 'The step ended, but expected result files are missing: '],
    ['文件参数须指向已登记输入文件夹内的相对路径：', 'File parameters must be relative paths inside the registered input folder: '],
    ['步骤不存在：', 'There is no such step: '],
    ['参数所属的步骤未被选择：', 'Parameters were given for a step that is not chosen: '],
    ['计算资源参数无效：', 'A computing resource setting is not valid: '],
    ['输入来源尚未登记：', 'The input source is not registered: '],
    ['外部参考文件不存在、不可读取或经过链接：', 'An external reference file does not exist, cannot be read or passes through a link: '],
    ['未知的流程步骤：', 'Unknown workflow step: '],
    ['正在配置步骤：', 'Setting up step: '],
    ['正在等待同一环境的共享构建：', 'Waiting for the shared build of the same environment: '],
    ['共享环境构建未完成：', 'The shared environment build did not finish: '],
    ['环境配置未完成，原有环境保留：', 'The environment setup did not finish; the existing environment is kept: '],
    ['计算节点环境准备已停止，原有环境保留：', 'Preparing the environment on the compute node stopped; the existing environment is kept: '],
    ['输入准备已停止，日志与原文件保留：', 'Preparing the inputs stopped; the log and the original files are kept: '],
    ['此服务器执行组件版本尚不支持该操作：', 'The runner version on this server does not support this operation yet: '],
    ['计算节点任务已结束，输出与已完成步骤保留：', 'The task on the compute node ended; its outputs and finished steps are kept: '],
  ]),
  // What a step (named first) lacks or has wrong: a parameter or setting named last.
  ...stepProblems([
    ['：未声明的参数 ', 'undeclared parameter {}'],
    ['：由流程自动填写的参数不能修改 ', 'the workflow fills in parameter {}; it cannot be changed'],
    ['：缺少必填参数 ', 'required parameter {} is missing'],
    ['：参数类型不正确 ', 'parameter {} has the wrong type'],
    ['：参数取值不在可选范围内 ', 'parameter {} is not one of the allowed values'],
    ['：由流程自动填写的配置不能修改 ', 'the workflow fills in setting {}; it cannot be changed'],
    ['：未声明的配置项 ', 'undeclared setting {}'],
    ['：缺少必填配置 ', 'required setting {} is missing'],
    ['：配置项类型不正确 ', 'setting {} has the wrong type'],
    ['：配置项取值不在可选范围内 ', 'setting {} is not one of the allowed values'],
    ['：配置项超出允许范围 ', 'setting {} is out of range'],
    ['：配置项格式不正确 ', 'setting {} is not in the right format'],
    ['：无法填写参数 ', 'parameter {} could not be filled in'],
    ['：不支持的入口 ', 'the entry {} is not supported'],
  ]),
  { shape: /^([^]*)：此步骤没有配置项$/, english: (m) => `${m[1]}: this step has no settings.` },
  { shape: /^([^]*)缺少源码，无法运行$/, english: (m) => `${m[1]}: its code is missing, so it cannot run.` },
  {
    shape: /^([^]*)需要外部在线服务，无法在服务器上准备环境$/,
    english: (m) => `${m[1]} needs an online service, so its environment cannot be prepared on the server.`,
  },
  {
    shape: /^([^]*)安装后检查未通过：([^]*)$/,
    english: (m, language) => `${m[1]} failed its check after installation: ${presentNativeText(m[2]!, language)}`,
  },
  {
    shape: /^([^]*) 未完成（退出码 (-?\d+)）：([^]*)$/,
    english: (m) => `${m[1]} did not finish (exit code ${m[2]}): ${m[3]}`,
  },
  {
    shape: /^([^]*) 已结束，但缺少约定的结果文件：([^]*)$/,
    english: (m) => `${m[1]} ended, but expected result files are missing: ${m[2]!.split('、').join(', ')}`,
  },
  {
    shape: /^无法识别参数：([^]*)；允许参数：([^]*)$/,
    english: (m) => `Unknown parameters: ${m[1]}. Allowed parameters: ${m[2]}`,
  },
  {
    shape: /^检测到集群或调度环境，但 Slurm 提交入口不可用（([^]*)）。未在连接节点运行计算。请检查调度命令路径；PBS\/SGE\/LSF 需使用对应提交方式，不能降级为直接运行。$/,
    english: (m, language) =>
      `Signs of a cluster or scheduler were found (${m[1]!
        .split(', ')
        .map((sign) => presentNativeText(sign, language))
        .join(', ')}), but Slurm's submission command is not available. Nothing was computed on the connected node. ` +
      'Check the path of the scheduler commands; PBS, SGE and LSF need their own way of submitting and cannot fall back to running directly.',
  },
  {
    shape: /^Slurm 已报告 ([^]*)，原任务尚未登记终态；请核对原输出与日志，不要重新提交。$/,
    english: (m) =>
      `Slurm reports ${m[1]}, but the original task has not recorded a final state. Check its outputs and logs; do not submit it again.`,
  },
  // What a server lacks, each item presented in turn.
  {
    shape: /^缺少：([^]*)$/,
    english: (m, language) => `Missing: ${m[1]!.split('、').map((item) => presentNativeText(item, language)).join(', ')}`,
  },
  { shape: /^R 包 ([^]*)$/, english: (m) => `R package ${m[1]}` },
  // A check that ran out of time, which says nothing of what is missing.
  {
    shape: /^检查超时：环境检查 (\d+) 秒内未完成，不代表缺少软件；请在服务器空闲时重新检查$/,
    english: (m) =>
      `The check timed out: the environment check did not finish within ${m[1]} seconds, which does not mean software is missing. Check again when the server is less busy.`,
  },
  {
    shape: /^检查超时：R (\d+) 秒内未答复这些 R 包是否可用，不代表缺少：([^]*)；请在服务器空闲时重新检查$/,
    english: (m) =>
      `The check timed out: R did not say within ${m[1]} seconds whether these R packages are available, which does not mean they are missing: ${m[2]!.split('、').join(', ')}. Check again when the server is less busy.`,
  },
  // A run the server had acknowledged and no longer knows.
  {
    shape: /^服务器上已没有这次运行的记录，命令不会重新运行：([^]*)$/,
    english: (m, language) =>
      `The server no longer has a record of this run; the command will not run again: ${presentNativeText(m[1]!, language)}`,
  },
  // The runner's file operations, in its own words.
  { shape: /^服务器文件操作未完成（系统错误 ([^]*)）$/, english: (m) => `The file operation on the server did not finish (system error ${m[1]}).` },
  // A sample sheet naming a file outside the input folder.
  { shape: /^样本配置中的文件不在输入文件夹中：([^]*)$/, english: (m) => `A file named in the sample sheet is not in the input folder: ${m[1]}` },
  // What a task may have and what a queued one waits for.
  {
    shape: /^内存需求 (\d+) MiB 超出此服务器所能分配：共 (\d+) MiB，单个任务最多 (\d+) MiB；请减少内存后重新提交$/,
    english: (m) =>
      `The ${m[1]} MiB of memory asked for is more than this server can give: it has ${m[2]} MiB, at most ${m[3]} MiB for one task. Ask for less memory and submit again.`,
  },
  {
    shape: /^等待运行中的任务结束：同时最多运行 (\d+) 个任务$/,
    english: (m) => `Waiting for a running task to end: at most ${m[1]} tasks run at once.`,
  },
  {
    shape: /^等待处理器：需要 (\d+) 个，运行中的任务占用 (\d+) 个，共 (\d+) 个$/,
    english: (m) => `Waiting for processors: ${m[1]} needed, ${m[2]} held by running tasks, ${m[3]} in all.`,
  },
  {
    shape: /^等待内存：需要 (\d+) MiB，运行中的任务占用 (\d+) MiB，共 (\d+) MiB$/,
    english: (m) => `Waiting for memory: ${m[1]} MiB needed, ${m[2]} MiB held by running tasks, ${m[3]} MiB in all.`,
  },
  {
    shape: /^等待内存：需要 (\d+) MiB，当前可用 (\d+) MiB$/,
    english: (m) => `Waiting for memory: ${m[1]} MiB needed, ${m[2]} MiB available now.`,
  },
  // Drawing: a detail passed on after a fixed text.
  { shape: /^分析环境未能运行：([^]*)$/, english: (m) => `The analysis environment could not run: ${m[1]}` },
  { shape: /^相互作用分析未完成：([^]*)$/, english: (m) => `The interaction analysis did not finish: ${m[1]}` },
  { shape: /^绘图参数 ([^]*) 超出范围$/, english: (m) => `The plot setting ${m[1]} is out of range.` },
  { shape: /^不支持的绘图参数：([^]*)$/, english: (m) => `Unsupported plot setting: ${m[1]}` },
  // The knowledge base's RAGFlow client.
  { shape: /^RAGFlow 请求失败：HTTP (\d+)$/, english: (m) => `The RAGFlow request failed with HTTP status ${m[1]}.` },
  { shape: /^RAGFlow 响应无效：([^]*)$/, english: (m) => `The RAGFlow server's answer is not valid: ${m[1]}` },
  { shape: /^系统安全存储不可用：([^]*)$/, english: (m) => `The system's secure storage is not available: ${m[1]}` },
  { shape: /^保存 RAGFlow 密钥失败：([^]*)$/, english: (m) => `The RAGFlow key could not be saved: ${m[1]}` },
];

// Shapes of texts that are a fixed prefix and a detail.
function prefixed(pairs: ReadonlyArray<readonly [string, string]>): NativeShape[] {
  return pairs.map(([prefix, english]) => ({
    shape: new RegExp(`^${escapeRegExp(prefix)}([^]*)$`),
    english: (m, language) => english + presentNativeText(m[1]!, language),
  }));
}

// Shapes of "<step>：<problem> <key>"; `english` holds "{}" where the key goes.
function stepProblems(pairs: ReadonlyArray<readonly [string, string]>): NativeShape[] {
  return pairs.map(([middle, english]) => ({
    shape: new RegExp(`^([^]*?)${escapeRegExp(middle)}([^]*)$`),
    english: (m) => `${m[1]}: ${english.replace('{}', m[2]!)}.`,
  }));
}

function escapeRegExp(text: string): string {
  return text.replace(/[.*+?^${}()|[\]\\/]/g, '\\$&');
}

function withoutStop(text: string): string {
  return text.replace(/[.。]$/, '');
}

// A system error code the native side puts at the end of a text, in
// full-width brackets ("无法连接服务器（ECONNREFUSED）"): kept for the logs,
// never shown.
const CODE_TAIL = /（[A-Z][A-Z0-9_]*）$/;

// The native side joins several texts into one with "；" (the warnings of an
// archive listing whose sources all failed): unless the whole is worded, each
// piece is presented alone, and in English only when every piece is worded,
// so that no page mixes the two languages in one sentence.
const JOIN = '；';
const HAN = /[\u4e00-\u9fff]/;

// The native text as the page shows it in `language`.
export function presentNativeText(text: string, language: Language): string {
  if (language === 'en') {
    const english = wordedInEnglish(text) ?? (text.includes(JOIN) ? wordedPieces(text.split(JOIN)) : undefined);
    if (english !== undefined) return english;
  }
  return text.split(JOIN).map(plain).join(JOIN);
}

// The native text without its code head and code tail.
function plain(text: string): string {
  return text.replace(CODE_TAIL, '').replace(CODE_HEAD, '');
}

// The English of a whole native text, by its exact text or by its shape.
function wordedInEnglish(text: string): string | undefined {
  const bare = text.replace(CODE_TAIL, '');
  const english = nativeTextsEn[bare];
  if (english !== undefined) return english;
  for (const { shape, english: word } of nativeShapesEn) {
    const match = shape.exec(bare);
    if (match) return word(match, 'en');
  }
  return undefined;
}

// The pieces of a joined text as runs of whole worded texts (the longest run
// first, since a worded text may itself hold "；"), in English sentences; or
// undefined when some piece has no wording. A piece without Chinese is its
// own wording.
function wordedPieces(parts: string[]): string | undefined {
  const dead = new Set<number>();
  const from = (start: number): string[] | undefined => {
    if (start === parts.length) return [];
    if (dead.has(start)) return undefined;
    for (let end = parts.length; end > start; end -= 1) {
      if (start === 0 && end === parts.length) continue; // the whole text, tried already
      const run = parts.slice(start, end).join(JOIN);
      const english = HAN.test(run) ? wordedInEnglish(run) : plain(run).trim();
      if (english === undefined) continue;
      const rest = from(end);
      if (rest) return [english, ...rest];
    }
    dead.add(start);
    return undefined;
  };
  const pieces = from(0)?.filter((piece) => piece !== '');
  if (pieces === undefined) return undefined;
  return pieces.reduce((all, piece) => (all === '' ? piece : `${all}${/[.!?]$/.test(all) ? ' ' : '; '}${piece}`), '');
}

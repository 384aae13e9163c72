// Every command the native side knows, by name: window.kavrel offers one
// method each, taking the command's arguments as one object.
import { invoke } from './native';

export const COMMAND_NAMES = [
  'app_info',
  'client_log',
  'credential_get',
  'credential_set',
  'demos_seed',
  'git_commit',
  'git_init',
  'git_status',
  'open_external',
  'open_path',
  'pick_folder',
  'ratings_get',
  'ratings_set',
  'read_workspace_image',
  'settings_get',
  'settings_set',
  'window_control',
  'workspace_files',
  'hub_admin',
  'hub_auth_flow',
  'hub_forget_login',
  'hub_login',
  'hub_logout',
  'hub_remembered_login',
  'hub_status',
  'assistant_ask',
  'check_updates',
  'rozodezi_balance',
  'dsh_bounds',
  'dsh_new_session',
  'dsh_open_session',
  'dsh_reload',
  'dsh_restart',
  'dsh_rpc',
  'dsh_set_context',
  'dsh_set_reasoning',
  'dsh_start',
  'dsh_status',
  'dsh_stop',
  'session_delete',
  'session_export',
  'personal_compute',
  'ssh_hosts_bind',
  'ssh_hosts_files',
  'ssh_hosts_list',
  'ssh_hosts_metrics',
  'ssh_hosts_remove',
  'ssh_hosts_save',
  'ssh_hosts_select',
  'ssh_hosts_test',
  'ssh_hosts_trust',
  'drawing',
  'cloud_memory',
  'cloud_qa',
  'local_memory',
  'knowledge_add_files',
  'knowledge_add_folder',
  'knowledge_create_dataset',
  'knowledge_credential',
  'knowledge_datasets',
  'knowledge_documents',
  'knowledge_folders',
  'knowledge_remove_folder',
  'knowledge_search',
  'knowledge_set_credential',
  'knowledge_sync_folders',
  'analysis_archive',
  'education_delete',
  'education_start',
  'proposal',
  'proposal_files',
  'research',
  'save_beginner_guide',
  'remote_connection',
  'platform_cancel_job',
  'platform_create_job',
  'platform_download_job_artifact',
  'platform_job_artifacts',
  'platform_job_events',
  'platform_job_kinds',
  'platform_jobs',
  'platform_login',
  'platform_logout',
  'platform_node_metrics',
  'platform_nodes',
  'platform_project_collaboration',
  'platform_scheduling',
  'platform_scheduling_nodes',
  'platform_session',
  'platform_storage',
  'platform_update_node',
  'billing',
  'customer_support',
  'payment',
  'app_update',
  'db_catalog',
  'embed_query',
  'env_install',
  'env_install_extra',
  'env_status',
  'refdata_install',
  'refdata_list',
  'refdata_remove',
  'skills_catalog',
  'skills_install',
  'skills_readme',
  'skills_statuses',
  'skills_uninstall',
  'light_update_apply',
  'light_update_check',
  'migrate_import',
  'migrate_scan',
] as const;

export type CommandName = (typeof COMMAND_NAMES)[number];
export type CommandMethods = Record<CommandName, (args?: Record<string, unknown>) => Promise<unknown>>;

declare global {
  interface Window {
    kavrel?: CommandMethods;
  }
}

export function commandMethods(): CommandMethods {
  const methods = {} as CommandMethods;
  for (const name of COMMAND_NAMES) methods[name] = (args = {}) => invoke(name, args);
  return Object.freeze(methods);
}

// Installed once at load, for scripts that the native side evaluates in the page.
export function installCommandMethods(): void {
  if (window.kavrel) return;
  Object.defineProperty(window, 'kavrel', { value: commandMethods(), writable: false, configurable: false });
}

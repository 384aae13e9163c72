"""The runner's actions and the handler of each."""
# A module of the workflow runner (Python 3.9, standard library only). The
# table is a plain literal, one row per action; each handler takes the core
# and the request.
import action_handlers as handlers

HANDLERS = {
    "status": handlers.status,
    "configure": handlers.configure,
    "submit": handlers.submit,
    "jobs": handlers.jobs,
    "cancel": handlers.cancel,
    "logs": handlers.logs,
    "audit": handlers.audit,
    "bootstrap": handlers.bootstrap,
    "export": handlers.export,
    "import_prepare": handlers.import_prepare,
    "import_finish": handlers.import_finish,
    "analysis_archive": handlers.analysis_archive_action,
    "server_placement": handlers.server_placement,
    "initialize": handlers.initialize,
    "setup_start": handlers.setup_start,
    "setup_status": handlers.setup_status,
    "server_environments": handlers.server_environments,
    "protected_paths": handlers.protected_path_list,
    "protected_path_add": handlers.protected_path_add,
    "protected_path_remove": handlers.protected_path_remove,
    "server_delete": handlers.server_delete_action,
    "server_delete_requests": handlers.server_delete_requests,
    "server_delete_confirm": handlers.server_delete_decision,
    "server_delete_notified": handlers.server_delete_decision,
    "server_delete_reject": handlers.server_delete_decision,
    "server_write": handlers.server_write,
    "server_copy": handlers.server_copy,
    "server_write_requests": handlers.server_write_requests,
    "server_write_confirm": handlers.server_write_decision,
    "server_write_reject": handlers.server_write_decision,
    "server_files": handlers.server_files,
    "workspace_files": handlers.workspace_files,
    "workspace_restore": handlers.workspace_restore,
    "workspace_config": handlers.workspace_save,
    "workspace_script": handlers.workspace_save,
    "workspace_analysis": handlers.workspace_analysis,
    "workspace_index": handlers.workspace_index,
    "workflow_prepare": handlers.workflow_prepare,
    "workflow_prepare_status": handlers.workflow_prepare_status,
    "workflow_prepare_cancel": handlers.workflow_prepare_cancel,
    "workflow_bundle_status": handlers.workflow_bundle_status,
    "workflow_validate": handlers.workflow_validate,
    "workflow_inspect": handlers.workflow_inspect,
    "workflow_readiness": handlers.workflow_readiness,
    "workflow_environment": handlers.workflow_environment,
    "workflow_plan": handlers.workflow_plan,
    "workflow_confirm": handlers.workflow_confirm,
    "workflow_resume": handlers.workflow_resume,
    "workflow_plans": handlers.workflow_plans,
    "workflow_result": handlers.workflow_result,
    "workflow_deferred_plan": handlers.workflow_deferred_plan,
}

# An action of none of the rows whose name begins with one of these is
# answered by its family, as the family's own actions would be refused or
# answered; any other is unsupported. The rows and the families are those
# compute_actions declares, each with the handler declared for it.
FAMILIES = (
    ("server_delete", handlers.unsupported_action),
    ("workspace_", handlers.unsupported_action),
    ("workflow_", handlers.unknown_workflow_action),
)

"""Stands in for the workflow engine of a later runner build, for the preflight tests."""
# It hands deferred plans, resumes on a login node and the pending list to the
# preflight module as the engine does, and makes plans, confirmations and
# resumes of its own: each records who asked, where, as whom, in the runner
# root's "engine-calls.jsonl", so the tests see how often a plan was made.
import hashlib
import json
import os
import platform

import scheduler_backend
import workflow_preflight

DEFAULT_STEPS = ["qc", "align"]


def _record(r, action, actor, extra):
    entry = {"action": action, "actor": actor, "host": platform.node(), "account": r.account_ref(),
             "inAllocation": bool(os.environ.get("SLURM_JOB_ID"))}
    entry.update(extra)
    with open(os.path.join(r.root(), "engine-calls.jsonl"), "a", encoding="utf-8") as handle:
        handle.write(json.dumps(entry, sort_keys=True) + "\n")


def workflow_deferred_plan(r, request):
    return workflow_preflight.start(r, request.body)


def workflow_plan(r, request, report=None):
    body = request.body
    digest = hashlib.sha256(json.dumps(body, sort_keys=True).encode("utf-8")).hexdigest()
    _record(r, request.action, request.actor, {"workflow": body["workflow"]})
    return {"id": "plan-" + digest[:12], "digest": digest, "workflow": body["workflow"],
            "steps": body.get("steps") or DEFAULT_STEPS, "confirmed": False}


def workflow_confirm(r, request):
    _record(r, request.action, request.actor, {"plan": request.body["id"]})
    return {"id": "task-" + request.body["id"], "intent": request.body["intent"]}


def workflow_resume(r, request):
    body = request.body
    if not scheduler_backend.allocation() and scheduler_backend.cluster(r):
        return workflow_preflight.resume(r, body)
    _record(r, request.action, request.actor, {"task": body["id"]})
    return {"id": body["id"], "state": "queued", "resumedBy": request.actor}


def unknown_action(r, request):
    if request.action == "workflow_pending":
        return workflow_preflight.pending(r)
    raise RuntimeError("workflow engine stand-in: " + request.action)


def check_task(r, spec):
    pass


def final_state(r, job, spec):
    return "complete", ""


def default_steps(r, workflow):
    return list(DEFAULT_STEPS)

// Where a runner's refusal of a plan belongs on the page: a step's field
// (the runner names the step by its catalogue name and the field by its
// key), the data folder, or the environment.
import type { Workflow } from './catalog';

export type RefusalTarget =
  | { kind: 'field'; step: string; target: 'parameters' | 'configs'; key: string; problem: FieldProblem }
  | { kind: 'input' }
  | { kind: 'environment' };

export type FieldProblem = 'undeclared' | 'managed' | 'missing' | 'type' | 'choice' | 'range' | 'pattern';

// The runner's words between a step's name and the parameter or setting it refuses.
const FIELD_PROBLEMS: [string, 'parameters' | 'configs', FieldProblem][] = [
  ['：未声明的参数 ', 'parameters', 'undeclared'],
  ['：由流程自动填写的参数不能修改 ', 'parameters', 'managed'],
  ['：缺少必填参数 ', 'parameters', 'missing'],
  ['：参数类型不正确 ', 'parameters', 'type'],
  ['：参数取值不在可选范围内 ', 'parameters', 'choice'],
  ['：由流程自动填写的配置不能修改 ', 'configs', 'managed'],
  ['：未声明的配置项 ', 'configs', 'undeclared'],
  ['：缺少必填配置 ', 'configs', 'missing'],
  ['：配置项类型不正确 ', 'configs', 'type'],
  ['：配置项取值不在可选范围内 ', 'configs', 'choice'],
  ['：配置项超出允许范围 ', 'configs', 'range'],
  ['：配置项格式不正确 ', 'configs', 'pattern'],
];
const INPUT_PROBLEMS = ['输入文件夹不存在或不可读取', '输入文件夹只能包含普通文件和文件夹'];
const ENVIRONMENT_PROBLEMS = ['先选择并检查此流程的运行环境', '尚不能运行：', '环境登记已失效'];

export function refusalTarget(workflow: Workflow, text: string | undefined): RefusalTarget | undefined {
  if (!text) return undefined;
  for (const [words, target, problem] of FIELD_PROBLEMS) {
    const at = text.indexOf(words);
    if (at <= 0) continue;
    const name = text.slice(0, at);
    const key = text.slice(at + words.length).trim();
    const step = workflow.steps.find((each) => each.name === name || each.id === name);
    if (step && key) return { kind: 'field', step: step.id, target, key, problem };
  }
  if (INPUT_PROBLEMS.some((words) => text.includes(words))) return { kind: 'input' };
  if (ENVIRONMENT_PROBLEMS.some((words) => text.includes(words))) return { kind: 'environment' };
  return undefined;
}

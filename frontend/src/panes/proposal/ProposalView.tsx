// "项目申报助手": per project one document in three stages — the direction
// and the collected materials, the requirements quoted from the notices and
// confirmed one by one, and the outline. Every edit is saved 1.2 s after the
// last one, and every collected material at once.
import { useEffect, useRef, useState } from 'preact/hooks';
import { useNativeText, useT } from '../../i18n';
import { Button, Checkbox, IconButton, Notice, Tabs } from '../../ui/controls';
import { failureText } from '../../bridge/native';
import { PaneHeader } from '../settings/common';
import { nativeProposalCalls } from './calls';
import type { ProposalCalls } from './calls';
import {
  BATCH_BUDGET, DocumentSaver, MATERIALS_MAX, MATERIAL_ROLES, TOPIC_MAX_BYTES, addMaterial, addressesOf, allConfirmed, buildOutline,
  directionEdited, documentOf, extractRequirements, fitBytes, previewImage, runBatch, takeStored,
} from './document';
import type { BatchResult, MaterialRole, ProposalDocument, ProposalMaterial, ProposalRequirement, ProposalSection } from './document';

export type ProposalStage = 'direction' | 'basis' | 'outline';
const STAGES: readonly ProposalStage[] = ['direction', 'basis', 'outline'];

type SaveState = { kind: 'idle' } | { kind: 'saving' } | { kind: 'saved' } | { kind: 'failed'; error: string };

interface Loaded {
  folder: string;
  saver: DocumentSaver;
  document: { current: ProposalDocument };
}

export function ProposalView(props: { calls?: ProposalCalls }) {
  const calls = props.calls ?? nativeProposalCalls;
  const t = useT();
  const [projects, setProjects] = useState<{ title: string; path: string }[] | undefined>(undefined);
  const [projectsError, setProjectsError] = useState<string | undefined>(undefined);
  const [folder, setFolder] = useState('');
  const [document, setDocument] = useState<ProposalDocument | undefined>(undefined);
  const [loadError, setLoadError] = useState<string | undefined>(undefined);
  const [stage, setStage] = useState<ProposalStage>('direction');
  const [save, setSave] = useState<SaveState>({ kind: 'idle' });
  const loaded = useRef<Loaded | undefined>(undefined);
  const folderRef = useRef('');

  useEffect(() => {
    calls.projects().then(setProjects, (reason: unknown) => setProjectsError(failureText(reason)));
    // Leaving the view saves what is still waiting for its save.
    return () => {
      const last = loaded.current;
      loaded.current = undefined;
      if (last) void last.saver.flush();
    };
  }, []);

  const open = (path: string) => {
    const previous = loaded.current;
    loaded.current = undefined;
    if (previous) void previous.saver.flush();
    setFolder(path);
    folderRef.current = path;
    setDocument(undefined);
    setLoadError(undefined);
    setSave({ kind: 'idle' });
    if (path === '') return;
    calls.proposal('load', { project: path }).then(
      (value) => {
        if (loaded.current || path !== folderRef.current) return;
        const held = { current: documentOf(value) };
        const saver = new DocumentSaver(
          () => held.current,
          async (sent) => {
            if (loaded.current?.document === held) setSave({ kind: 'saving' });
            return documentOf(await calls.proposal('save', { project: path, expectedRevision: sent.revision, state: sent }));
          },
          (answer, sent) => {
            held.current = takeStored(held.current, sent, answer);
            if (loaded.current?.document !== held) return;
            setDocument(held.current);
            setSave({ kind: 'saved' });
          },
          (reason) => {
            if (loaded.current?.document === held) setSave({ kind: 'failed', error: failureText(reason) });
          },
        );
        loaded.current = { folder: path, saver, document: held };
        setDocument(held.current);
      },
      (reason: unknown) => {
        if (path === folderRef.current) setLoadError(failureText(reason));
      },
    );
  };

  // An edit of the copy of the project open when the edit began: shown at
  // once while that project is still open, saved after the pause. A material
  // that arrives after the user moved to another project still goes into its
  // own project's document.
  const editOf = (target: Loaded | undefined): Edit => (next, at = 'later') => {
    if (!target) return Promise.resolve();
    target.document.current = next(target.document.current);
    if (loaded.current === target) setDocument(target.document.current);
    if (at === 'now') return target.saver.now();
    target.saver.later();
    return Promise.resolve();
  };
  const edit = editOf(loaded.current);

  return (
    <section class="pane proposal-pane" data-testid="proposal-view">
      <PaneHeader title={t('nav.proposal')} description={t('proposal.description')} />
      <label class="research-field">
        <span class="research-label">{t('proposal.project')}</span>
        <select
          class="input"
          data-testid="proposal-project"
          value={folder}
          disabled={projects === undefined}
          onChange={(event) => open((event.currentTarget as HTMLSelectElement).value)}
        >
          <option value="">{projects === undefined ? t('proposal.projectsLoading') : t('proposal.projectChoose')}</option>
          {(projects ?? []).map((each) => (
            <option key={each.path} value={each.path}>{each.title ? `${each.title} — ${each.path}` : each.path}</option>
          ))}
        </select>
      </label>
      {projectsError ? <Notice kind="error">{projectsError}</Notice> : null}
      {projects !== undefined && projects.length === 0 ? <p class="research-quiet">{t('proposal.noProjects')}</p> : null}
      {loadError ? <Notice kind="error" testId="proposal-load-error">{loadError}</Notice> : null}
      {folder && !document && !loadError ? <p class="research-quiet">{t('proposal.loading')}</p> : null}
      {document ? (
        <>
          <div class="proposal-status" data-testid="proposal-save-state" role="status">
            {save.kind === 'saving' ? t('proposal.saving') : save.kind === 'saved' ? t('proposal.saved') : ''}
          </div>
          {save.kind === 'failed' ? <Notice kind="error" testId="proposal-save-error">{save.error}</Notice> : null}
          <Tabs<ProposalStage>
            label={t('nav.proposal')}
            value={stage}
            onChange={setStage}
            options={STAGES.map((value) => ({ value, label: t(`proposal.stage.${value}`) }))}
          />
          <div role="tabpanel" class="proposal-stage" aria-label={t(`proposal.stage.${stage}`)} data-stage={stage}>
            {stage === 'direction' ? <DirectionStage key={folder} calls={calls} folder={folder} document={document} edit={edit} /> : null}
            {stage === 'basis' ? <BasisStage document={document} edit={edit} /> : null}
            {stage === 'outline' ? <OutlineStage document={document} edit={edit} /> : null}
          </div>
        </>
      ) : null}
    </section>
  );
}

type Edit = (next: (document: ProposalDocument) => ProposalDocument, at?: 'later' | 'now') => Promise<void>;

function DirectionStage(props: { calls: ProposalCalls; folder: string; document: ProposalDocument; edit: Edit }) {
  const t = useT();
  const { document, edit, calls, folder } = props;
  const [role, setRole] = useState<MaterialRole>('notice');
  const [addresses, setAddresses] = useState('');
  const [serverId, setServerId] = useState('');
  const [remotePath, setRemotePath] = useState('');
  const [servers, setServers] = useState<{ id: string; name: string }[] | undefined>(undefined);
  const [busy, setBusy] = useState<string | undefined>(undefined);
  const [outcome, setOutcome] = useState<BatchResult | undefined>(undefined);
  const [collectError, setCollectError] = useState<string | undefined>(undefined);
  const stopped = useRef(false);
  useEffect(() => {
    calls.servers().then(setServers, () => setServers([]));
    return () => {
      stopped.current = true;
    };
  }, []);

  // Adds a collected material and saves at once; false when it was held already.
  const keep = async (material: ProposalMaterial): Promise<boolean> => {
    let added = false;
    await edit((current) => {
      const next = addMaterial(current, material);
      added = next !== undefined;
      return next ?? current;
    }, 'now');
    return added;
  };

  const batch = async (entries: string[], collect: (entry: string, depth: number, maximum: number) => Promise<ProposalMaterial>) => {
    setBusy('batch');
    setOutcome(undefined);
    setCollectError(undefined);
    let count = document.materials.length;
    const result = await runBatch(entries, {
      collect: async (entry, depth, maximum) => {
        try {
          return await collect(entry, depth, maximum);
        } catch (reason) {
          throw new Error(failureText(reason));
        }
      },
      collected: async (material) => {
        const added = await keep(material);
        if (added) count += 1;
        return added;
      },
      materialCount: () => count,
      cancelled: () => stopped.current,
    });
    setBusy(undefined);
    setOutcome(result);
  };

  const collectAddresses = () => {
    const list = addressesOf(addresses);
    if (list.length === 0) {
      setCollectError(t('proposal.noAddress'));
      return;
    }
    if (list.length > 10) {
      setCollectError(t('proposal.tooManyAddresses', { max: 10 }));
      return;
    }
    setAddresses('');
    void batch(list, async (url, depth, maximum) => (await calls.proposal('collect', { project: folder, role, url, depth, maximum })) as ProposalMaterial);
  };

  const collectFiles = async () => {
    setCollectError(undefined);
    let chosen: unknown;
    try {
      chosen = await calls.pickFiles();
    } catch (reason) {
      setCollectError(failureText(reason));
      return;
    }
    const files = Array.isArray(chosen) ? chosen.filter((each): each is string => typeof each === 'string') : [];
    if (files.length === 0) return;
    // Files are taken as chosen; links inside them are not followed.
    void batch(files, async (file, _depth, maximum) => {
      const material = (await calls.proposal('collect', { project: folder, role, file, depth: 0, maximum })) as ProposalMaterial;
      return { ...material, links: [] };
    });
  };

  const collectRemote = async () => {
    if (serverId === '' || remotePath.trim() === '') {
      setCollectError(t('proposal.remoteMissing'));
      return;
    }
    setBusy('remote');
    setOutcome(undefined);
    setCollectError(undefined);
    try {
      const material = (await calls.proposal('remote', {
        project: folder, role: 'result', serverId, remotePath: remotePath.trim(), depth: 0, maximum: BATCH_BUDGET,
      })) as ProposalMaterial;
      const added = await keep(material);
      setOutcome({ added: added ? 1 : 0, duplicates: added ? 0 : 1, errors: [] });
    } catch (reason) {
      setCollectError(failureText(reason));
    } finally {
      setBusy(undefined);
    }
  };

  const full = document.materials.length >= MATERIALS_MAX;
  return (
    <div class="proposal-direction">
      <label class="research-field">
        <span class="research-label">{t('proposal.title')}</span>
        <input
          class="input"
          data-testid="proposal-title"
          value={document.title}
          onInput={(event) => {
            const title = (event.currentTarget as HTMLInputElement).value;
            void edit((current) => directionEdited(current, { title }));
          }}
        />
      </label>
      <label class="research-field">
        <span class="research-label">{t('proposal.topic')}</span>
        <textarea
          class="input"
          rows={4}
          data-testid="proposal-topic"
          value={document.topic}
          onInput={(event) => {
            const topic = fitBytes((event.currentTarget as HTMLTextAreaElement).value, TOPIC_MAX_BYTES);
            void edit((current) => directionEdited(current, { topic }));
          }}
        />
      </label>

      <div class="research-heading">{t('proposal.materials', { count: document.materials.length, max: MATERIALS_MAX })}</div>
      {document.materials.length === 0 ? <p class="research-quiet">{t('proposal.materialsEmpty')}</p> : null}
      <ul class="research-evidence" data-testid="proposal-materials">
        {document.materials.map((material) => (
          <MaterialRow
            key={material.id}
            material={material}
            calls={calls}
            folder={folder}
            onRemove={() =>
              void edit((current) =>
                directionEdited(current, {
                  materials: current.materials.filter((each) => each.id !== material.id),
                  requirements: current.requirements.filter((each) => each.materialId !== material.id),
                }),
              )
            }
          />
        ))}
      </ul>

      <div class="proposal-collect" data-testid="proposal-collect">
        <label class="research-field">
          <span class="research-label">{t('proposal.role')}</span>
          <select class="input" value={role} onChange={(event) => setRole((event.currentTarget as HTMLSelectElement).value as MaterialRole)}>
            {MATERIAL_ROLES.map((each) => <option key={each} value={each}>{t(`proposal.role.${each}`)}</option>)}
          </select>
        </label>
        <label class="research-field">
          <span class="research-label">{t('proposal.addresses')}</span>
          <textarea class="input" rows={3} data-testid="proposal-addresses" placeholder={t('proposal.addressesHint')} value={addresses} onInput={(event) => setAddresses((event.currentTarget as HTMLTextAreaElement).value)} />
        </label>
        <div class="research-actions">
          <Button icon="link" busy={busy === 'batch'} disabled={busy !== undefined || full} onClick={collectAddresses} data-testid="proposal-collect-urls">
            {t('proposal.collectUrls')}
          </Button>
          <Button kind="secondary" icon="file" disabled={busy !== undefined || full} onClick={() => void collectFiles()} data-testid="proposal-collect-files">
            {t('proposal.collectFiles')}
          </Button>
        </div>
        <div class="proposal-remote">
          <select class="input" aria-label={t('proposal.server')} data-testid="proposal-server" value={serverId} onChange={(event) => setServerId((event.currentTarget as HTMLSelectElement).value)}>
            <option value="">{servers === undefined ? t('proposal.serversLoading') : servers.length === 0 ? t('proposal.noServers') : t('proposal.serverChoose')}</option>
            {(servers ?? []).map((each) => <option key={each.id} value={each.id}>{each.name}</option>)}
          </select>
          <input class="input" aria-label={t('proposal.remotePath')} placeholder={t('proposal.remotePath')} data-testid="proposal-remote-path" value={remotePath} onInput={(event) => setRemotePath((event.currentTarget as HTMLInputElement).value)} />
          <Button kind="secondary" icon="server" busy={busy === 'remote'} disabled={busy !== undefined || full} onClick={() => void collectRemote()} data-testid="proposal-collect-remote">
            {t('proposal.collectRemote')}
          </Button>
        </div>
        {full ? <Notice kind="info">{t('proposal.full')}</Notice> : null}
        {collectError ? <Notice kind="error" testId="proposal-collect-error">{collectError}</Notice> : null}
        {outcome ? <BatchOutcome result={outcome} /> : null}
      </div>
    </div>
  );
}

function BatchOutcome(props: { result: BatchResult }) {
  const t = useT();
  const native = useNativeText();
  const { result } = props;
  return (
    <div class="proposal-outcome" data-testid="proposal-outcome">
      <Notice kind={result.errors.length > 0 ? 'warning' : 'success'}>
        {t('proposal.outcome', { added: result.added, duplicates: result.duplicates })}
      </Notice>
      {result.stopped === 'materials' ? <Notice kind="info">{t('proposal.full')}</Notice> : null}
      {result.stopped === 'budget' ? <Notice kind="info">{t('proposal.budgetSpent')}</Notice> : null}
      {result.stopped === 'items' ? <Notice kind="info">{t('proposal.itemsSpent', { max: 30 })}</Notice> : null}
      {result.errors.map((each) => (
        <Notice kind="error" key={each.url}>{`${each.url}\n${native(each.error)}`}</Notice>
      ))}
    </div>
  );
}

function MaterialRow(props: { material: ProposalMaterial; calls: ProposalCalls; folder: string; onRemove: () => void }) {
  const t = useT();
  const { material } = props;
  const [page, setPage] = useState(1);
  const [image, setImage] = useState<string | undefined>(undefined);
  const [error, setError] = useState<string | undefined>(undefined);
  const [busy, setBusy] = useState(false);
  const source = material.remote ? `${material.remote.server}:${material.remote.path}` : material.url || material.file;
  const preview = async () => {
    setBusy(true);
    setError(undefined);
    try {
      const answer = await props.calls.proposal('preview', { project: props.folder, digest: material.digest, page });
      const shown = previewImage(answer);
      setImage(shown);
      if (!shown) setError(t('proposal.previewEmpty'));
    } catch (reason) {
      setImage(undefined);
      setError(failureText(reason));
    } finally {
      setBusy(false);
    }
  };
  return (
    <li class="research-evidence-item" data-material={material.id}>
      <span class="research-tag">{t(`proposal.role.${material.role}`)}</span>
      <span class="research-evidence-text">
        <strong>{material.title || source}</strong>
        {source ? <span class="research-quiet">{source}</span> : null}
        {typeof material.pageCount === 'number' ? (
          <span class="proposal-preview">
            <input
              class="input proposal-page"
              type="number"
              min={1}
              max={material.pageCount}
              aria-label={t('proposal.page', { count: material.pageCount })}
              value={page}
              onInput={(event) => {
                const value = Number((event.currentTarget as HTMLInputElement).value);
                setPage(Number.isInteger(value) ? Math.min(Math.max(value, 1), material.pageCount ?? 1) : 1);
              }}
            />
            <span class="research-quiet">/ {material.pageCount}</span>
            <Button kind="ghost" busy={busy} onClick={() => void preview()} data-testid="proposal-preview">{t('proposal.preview')}</Button>
          </span>
        ) : null}
        {error ? <Notice kind="error" testId="proposal-preview-error">{error}</Notice> : null}
        {image ? <img class="proposal-preview-image" src={image} alt={t('proposal.previewOf', { title: material.title, page })} /> : null}
      </span>
      <IconButton icon="trash" label={t('proposal.remove', { title: material.title || source })} onClick={props.onRemove} />
    </li>
  );
}

function BasisStage(props: { document: ProposalDocument; edit: Edit }) {
  const t = useT();
  const { document, edit } = props;
  const sources = document.materials.filter((each) => each.role === 'notice' || each.role === 'template');
  const change = (id: string, patch: Partial<ProposalRequirement>) =>
    void edit((current) => {
      const requirements = current.requirements.map((each) => (each.id === id ? { ...each, ...patch } : each));
      return { ...current, requirements, basisConfirmed: allConfirmed(requirements), outlineStale: current.outline.length > 0 ? true : current.outlineStale };
    });
  return (
    <div class="proposal-basis">
      {sources.length === 0 ? <p class="research-quiet">{t('proposal.basisNoSources')}</p> : null}
      <div class="research-actions">
        <Button
          kind="secondary"
          disabled={sources.length === 0}
          data-testid="proposal-extract"
          onClick={() =>
            void edit((current) => {
              const requirements = extractRequirements(current);
              return { ...current, requirements, basisConfirmed: allConfirmed(requirements) };
            })
          }
        >
          {t('proposal.extract')}
        </Button>
        <span class="research-quiet" data-testid="proposal-confirmed">
          {t('proposal.confirmedCount', { confirmed: document.requirements.filter((each) => each.confirmed).length, count: document.requirements.length })}
        </span>
      </div>
      {document.basisConfirmed ? <Notice kind="success">{t('proposal.basisConfirmed')}</Notice> : null}
      <ul class="proposal-requirements" data-testid="proposal-requirements">
        {document.requirements.map((requirement) => {
          const material = document.materials.find((each) => each.id === requirement.materialId);
          return (
            <li key={requirement.id} class="proposal-requirement" data-requirement={requirement.id}>
              <span class="research-tag">{t(`proposal.category.${requirement.category}`)}</span>
              <blockquote class="research-quiet selectable">{requirement.quote}</blockquote>
              <span class="research-quiet">{t('proposal.from', { title: material?.title ?? requirement.materialId })}</span>
              <textarea
                class="input"
                rows={2}
                aria-label={t('proposal.requirementValue')}
                value={requirement.value}
                onInput={(event) => change(requirement.id, { value: (event.currentTarget as HTMLTextAreaElement).value, confirmed: false })}
              />
              <Checkbox checked={requirement.confirmed} onChange={(confirmed) => change(requirement.id, { confirmed })}>
                {t('proposal.confirm')}
              </Checkbox>
            </li>
          );
        })}
      </ul>
    </div>
  );
}

function OutlineStage(props: { document: ProposalDocument; edit: Edit }) {
  const t = useT();
  const { document, edit } = props;
  const changeSection = (id: string, patch: Partial<ProposalSection>) =>
    void edit((current) => ({ ...current, outline: current.outline.map((each) => (each.id === id ? { ...each, ...patch } : each)) }));
  return (
    <div class="proposal-outline">
      {!document.basisConfirmed ? <Notice kind="info">{t('proposal.outlineNeedsBasis')}</Notice> : null}
      {document.outlineStale ? <Notice kind="warning" testId="proposal-outline-stale">{t('proposal.outlineStale')}</Notice> : null}
      <div class="research-actions">
        <Button
          data-testid="proposal-build-outline"
          onClick={() =>
            void edit((current) => ({
              ...current,
              outline: buildOutline(current, (id) => t(`proposal.chapter.${id}`), (id) => t(`proposal.chapterHint.${id}`)),
              outlineStale: false,
            }))
          }
        >
          {document.outline.length > 0 ? t('proposal.rebuildOutline') : t('proposal.buildOutline')}
        </Button>
      </div>
      <ol class="proposal-sections" data-testid="proposal-outline">
        {document.outline.map((section) => (
          <li key={section.id} class="proposal-section">
            <input class="input" aria-label={t('proposal.sectionTitle')} value={section.title} onInput={(event) => changeSection(section.id, { title: (event.currentTarget as HTMLInputElement).value })} />
            <textarea class="input" rows={3} aria-label={t('proposal.sectionHint')} value={section.instructions} onInput={(event) => changeSection(section.id, { instructions: (event.currentTarget as HTMLTextAreaElement).value })} />
            <span class="research-quiet">
              {t('proposal.sectionSources', {
                list: section.evidenceIds.map((id) => document.materials.find((each) => each.id === id)?.title ?? id).join('；') || t('proposal.none'),
              })}
            </span>
          </li>
        ))}
      </ol>
    </div>
  );
}

import { render } from "preact";
import { useEffect, useMemo, useRef, useState } from "preact/hooks";
import {
  api,
  ApiError,
  Connection,
  ConnectionType,
  Field,
  Parameter,
  Role,
  roleRank,
  Session,
  setCsrfToken,
  stateIndex,
  stateText,
} from "./api";

type Page = "connections" | "log" | "rules" | "backups" | "settings" | "audit" | "users";

// One WebSocket for the whole page: values and states as the gateway pushes them. Values come only
// for the connections the page shows (none until one is shown).
type Push =
  | { t: "value"; c: string; p: string; v: unknown; x: string }
  | { t: "state"; c: string; state: Connection["state"] }
  | { t: "subState"; c: string; subState: Connection["subState"] }
  | { t: "subscribed"; c: string[] | null; log: string | null }
  | Changed
  | ({ t: "log" } & LogLine);
// What the engine changed, whoever changed it (this page, another, the desktop, a script).
// "resync" is the page's own: the link came back, and what changed meanwhile is not known.
type ChangeKind = "connectionAdded" | "connectionRemoved" | "connectionChanged" | "connectionStarted"
  | "connectionStopped" | "rules" | "settings" | "resync";
type Changed = { t: "changed"; what: ChangeKind; c?: string };
const listeners = new Set<(message: Push) => void>();
let socket: WebSocket | null = null;
let subscribed: string[] = [];
let logLevel: string | null = null;
function sendSubscription() {
  if (socket && socket.readyState === WebSocket.OPEN)
    socket.send(JSON.stringify({ subscribe: subscribed, log: logLevel }));
}
function subscribe(connections: string[]) {
  subscribed = connections;
  sendSubscription();
}
// New log lines from this level up, pushed; null for none.
function subscribeLog(level: string | null) {
  logLevel = level;
  sendSubscription();
}
function dispatch(message: Push) {
  for (const listener of listeners) listener(message);
}
let everOpen = false;
function openPush(onState: (open: boolean) => void) {
  socket = new WebSocket((location.protocol === "https:" ? "wss://" : "ws://") + location.host + "/api/v1/ws");
  socket.onopen = () => {
    sendSubscription();
    onState(true);
    // Changes made while the link was down were not pushed: every page reads again.
    if (everOpen) dispatch({ t: "changed", what: "resync" });
    everOpen = true;
  };
  socket.onclose = () => {
    onState(false);
    setTimeout(() => openPush(onState), 2000);
  };
  socket.onmessage = (event) => {
    dispatch(JSON.parse(event.data) as Push);
  };
}
function usePush(listener: (message: Push) => void) {
  const current = useRef(listener);
  current.current = listener;
  useEffect(() => {
    const forward = (message: Push) => current.current(message);
    listeners.add(forward);
    return () => void listeners.delete(forward);
  }, []);
}

// Changes come in bursts (a restore touches every connection): they are gathered, one of each
// kind and connection, and handed over once a frame.
function useChanges(handle: (changes: Changed[]) => void) {
  const current = useRef(handle);
  current.current = handle;
  const waiting = useRef(new Map<string, Changed>());
  const frame = useRef(0);
  useEffect(() => () => cancelAnimationFrame(frame.current), []);
  usePush((message) => {
    if (message.t !== "changed") return;
    waiting.current.set(`${message.what}/${message.c ?? ""}`, message);
    if (frame.current) return;
    frame.current = requestAnimationFrame(() => {
      frame.current = 0;
      const changes = [...waiting.current.values()];
      waiting.current = new Map();
      current.current(changes);
    });
  });
}

// One read at a time: asked again while one is on its way, it reads once more when that one is
// back, so the last answer shown is never older than the last change, and a burst is two reads.
function useSerialRead(read: () => Promise<unknown>): () => Promise<void> {
  const current = useRef(read);
  current.current = read;
  const state = useRef({ running: null as Promise<void> | null, again: false });
  return useRef(() => {
    const s = state.current;
    if (s.running) {
      s.again = true;
      return s.running;
    }
    s.running = (async () => {
      try {
        do {
          s.again = false;
          await current.current().catch(() => undefined);
        } while (s.again);
      } finally {
        s.running = null;
      }
    })();
    return s.running;
  }).current;
}

const kElsewhere = "elsewhere (the desktop, another page or a script)";

function ErrorLine({ error }: { error: string }) {
  return error ? <p class="error" id="error">{error}</p> : null;
}

function Login({ onLogin }: { onLogin: (session: Session) => void }) {
  const [user, setUser] = useState("");
  const [password, setPassword] = useState("");
  const [error, setError] = useState("");
  const [firstAdmin, setFirstAdmin] = useState("");
  useEffect(() => {
    api<Session>("GET", "/session").then(onLogin, (e: ApiError) => {
      if (e.body && e.body.usersExist === false) setFirstAdmin(String(e.body.firstAdmin));
    });
  }, []);
  const submit = async (event: Event) => {
    event.preventDefault();
    try {
      onLogin(await api<Session>("POST", "/session", { user, password }));
    } catch (e) {
      setError((e as Error).message);
    }
  };
  return (
    <form class="login" onSubmit={submit}>
      <h2>Quintor</h2>
      {firstAdmin && (
        <p class="hint" id="first-admin">
          No user exists yet. Make the first admin on the gateway: <code>{firstAdmin}</code>
        </p>
      )}
      <input id="user" placeholder="User" autocomplete="username" value={user}
        onInput={(e) => setUser(e.currentTarget.value)} />
      <input id="password" type="password" placeholder="Password" autocomplete="current-password" value={password}
        onInput={(e) => setPassword(e.currentTarget.value)} />
      <button id="login" type="submit">Log in</button>
      <ErrorLine error={error} />
    </form>
  );
}

function AddConnection({ onAdded }: { onAdded: (id: string) => void }) {
  const [types, setTypes] = useState<ConnectionType[]>([]);
  const [type, setType] = useState("");
  const [id, setId] = useState("");
  const [description, setDescription] = useState("");
  const [error, setError] = useState("");
  useEffect(() => {
    api<ConnectionType[]>("GET", "/connection-types").then(setTypes, (e) => setError(e.message));
  }, []);
  const categories = useMemo(() => {
    const byCategory = new Map<string, ConnectionType[]>();
    for (const t of types) byCategory.set(t.category, [...(byCategory.get(t.category) || []), t]);
    return [...byCategory.entries()].sort(([a], [b]) => a.localeCompare(b));
  }, [types]);
  const add = async () => {
    setError("");
    try {
      const body: Record<string, unknown> = { Type: type };
      if (id) body.ID = id;
      if (description) body.Description = description;
      const answer = await api<{ connection: Connection }>("POST", "/connections", body);
      onAdded(answer.connection.id);
    } catch (e) {
      setError((e as Error).message);
    }
  };
  return (
    <div class="panel" id="add-connection">
      <div class="toolbar">
        <select id="add-type" value={type} onChange={(e) => setType(e.currentTarget.value)}>
          <option value="">Type...</option>
          {categories.map(([category, list]) => (
            <optgroup label={category}>
              {list.map((t) => <option value={t.id}>{t.description}</option>)}
            </optgroup>
          ))}
        </select>
        <input id="add-id" placeholder="ID (empty: a new one)" value={id} onInput={(e) => setId(e.currentTarget.value)} />
        <input id="add-description" placeholder="Description" value={description}
          onInput={(e) => setDescription(e.currentTarget.value)} />
        <button id="add-ok" disabled={!type} onClick={add}>Add</button>
      </div>
      <ErrorLine error={error} />
    </div>
  );
}

type Config = Record<string, unknown>;

// Every field of the type's table; secrets are written only when something is typed, and show
// whether one is set.
function EditConnection({ id, onDone }: { id: string; onDone: (newId: string | null) => void }) {
  const [fields, setFields] = useState<Field[]>([]);
  const [config, setConfig] = useState<Config>({});
  const [secrets, setSecrets] = useState<Record<string, boolean>>({});
  const [patch, setPatch] = useState<Config>({});
  const [error, setError] = useState("");
  // Changed or removed elsewhere while open, as the desktop's dialog is told: a removed one is
  // not saved, a changed one only over that change when the user says so.
  const [elsewhere, setElsewhere] = useState<"" | "changed" | "removed">("");
  const saving = useRef(false);
  const read = () => {
    setElsewhere("");
    setPatch({});
    setError("");
    return Promise.all([
      api<{ config: Config; secrets: Record<string, boolean> }>("GET", `/connections/${encodeURIComponent(id)}`),
      api<ConnectionType[]>("GET", "/connection-types"),
    ]).then(([answer, types]) => {
      setConfig(answer.config);
      setSecrets(answer.secrets);
      setFields(types.find((t) => t.id === answer.config.Type)?.fields || []);
    }, (e) => {
      if (e instanceof ApiError && e.status === 404) setElsewhere("removed");
      else setError(e.message);
    });
  };
  useEffect(() => void read(), [id]);
  useChanges((changes) => {
    // This form's own save is told too: that is no change elsewhere.
    if (saving.current || elsewhere === "removed") return;
    if (changes.some((c) => c.what === "connectionRemoved" && c.c === id)) setElsewhere("removed");
    else if (changes.some((c) => c.what === "connectionChanged" && c.c === id)) setElsewhere("changed");
    else if (changes.some((c) => c.what === "resync"))
      void api("GET", `/connections/${encodeURIComponent(id)}`).catch((e) => {
        if (e instanceof ApiError && e.status === 404) setElsewhere("removed");
      });
  });
  const valueAt = (path: string[]): unknown => {
    let patched: unknown = patch;
    let stored: unknown = config;
    for (const key of path) {
      patched = patched && typeof patched === "object" ? (patched as Config)[key] : undefined;
      stored = stored && typeof stored === "object" ? (stored as Config)[key] : undefined;
    }
    return patched !== undefined ? patched : stored;
  };
  // From the patch as it is by then: two fields typed before a render both count.
  const change = (path: string[], value: unknown) =>
    setPatch((old) => {
      const next: Config = structuredClone(old);
      let at = next;
      for (const key of path.slice(0, -1)) at = (at[key] = (at[key] as Config) || {}) as Config;
      at[path[path.length - 1]] = value;
      return next;
    });
  const input = (field: Field, path: string[]) => {
    const name = path.join("/");
    const value = valueAt(path);
    switch (field.kind) {
      case "Boolean":
        return <input type="checkbox" name={name} checked={Boolean(value)}
          onChange={(e) => change(path, e.currentTarget.checked)} />;
      case "Integer":
        return <input type="number" name={name} min={field.min} max={field.max} value={String(value ?? "")}
          onInput={(e) => change(path, Number(e.currentTarget.value))} />;
      case "Enum":
        return (
          <select name={name} value={String(value ?? "")} onChange={(e) => change(path, e.currentTarget.value)}>
            {(field.values || []).map((v, i) => <option value={v}>{(field.captions || [])[i] || v}</option>)}
          </select>
        );
      case "StringList":
        return <textarea name={name} rows={3} value={((value as string[]) || []).join("\n")}
          onInput={(e) => change(path, e.currentTarget.value.split("\n").filter((l) => l !== ""))} />;
      case "String":
        if (field.secret)
          return <input type="password" name={name} autocomplete="new-password"
            placeholder={secrets[name] ? "(set; type to replace)" : "(not set)"}
            onInput={(e) => change(path, e.currentTarget.value)} />;
        return <input name={name} value={String(value ?? "")} onInput={(e) => change(path, e.currentTarget.value)} />;
      default:
        return <em>edited in the desktop</em>;
    }
  };
  const rows = (list: Field[], prefix: string[]): preact.JSX.Element[] =>
    list.flatMap((field) =>
      field.kind === "Object"
        ? rows(field.fields || [], [...prefix, field.key])
        : [<tr><td>{[...prefix, field.key].join(" / ")}</td><td>{input(field, [...prefix, field.key])}</td></tr>],
    );
  const save = async () => {
    setError("");
    if (elsewhere === "changed" &&
        !confirm(`The connection ${id} was changed ${kElsewhere} while it was being edited.\n\n` +
                 "Save your changes over that change?"))
      return;
    saving.current = true;
    try {
      const answer = await api<{ connection: { id: string } }>("PUT", `/connections/${encodeURIComponent(id)}`, patch);
      onDone(answer.connection.id);
    } catch (e) {
      if (e instanceof ApiError && e.status === 404) setElsewhere("removed");
      else setError((e as Error).message);
    } finally {
      saving.current = false;
    }
  };
  return (
    <div class="panel" id="edit-connection">
      <strong>Edit {id}</strong>
      {elsewhere === "removed" && (
        <p class="error" id="edit-elsewhere">
          The connection {id} was removed {kElsewhere} while it was being edited; the changes were not saved.
        </p>
      )}
      {elsewhere === "changed" && (
        <p class="hint" id="edit-elsewhere">
          The connection {id} was changed {kElsewhere} while it was being edited. Saving asks before writing over
          that change; <button id="edit-reread" onClick={() => void read()}>Read Again</button> shows it (the
          changes made here are lost).
        </p>
      )}
      {elsewhere !== "removed" && <table><tbody>{rows(fields, [])}</tbody></table>}
      {elsewhere !== "removed" && <button id="edit-save" onClick={save}>Save</button>}
      <button id="edit-cancel" onClick={() => onDone(null)}>{elsewhere === "removed" ? "Close" : "Cancel"}</button>
      <ErrorLine error={error} />
    </div>
  );
}

const kRowHeight = 28;  // #parameters tbody tr in style.css

// Values change up to thousands of times a second: they are gathered per parameter and written
// into their cells once a frame, without rendering the table again.
// The desktop's logic wall of consoles and virtual cores: 64 x 64 cells, cell N is logic/N (cell 0
// is none), green true, red false, grey unknown; a double-click switches a writable one.
const kWallTypes = new Set(["DHDECP", "VirtualCore"]);
const kWallSize = 64;
const kWallPitch = 9;  // pixels from one cell to the next; the last is the gap
const kWallColours = { background: "rgb(64, 64, 64)", unknown: "rgb(149, 164, 166)", on: "rgb(46, 204, 113)", off: "rgb(231, 76, 60)" };
function wallIndex(parameter: string): number {
  const match = /^logic\/(\d+)$/.exec(parameter);
  const index = match ? Number(match[1]) : 0;
  return index > 0 && index < kWallSize * kWallSize ? index : 0;
}
function truthy(value: unknown): boolean {
  if (typeof value === "string") return value === "true" || value === "1";
  return Boolean(value);
}

function Parameters({ connection, type, role }: { connection: string; type: string; role: Role }) {
  const [parameters, setParameters] = useState<Parameter[]>([]);
  const [filter, setFilter] = useState("");
  const [error, setError] = useState("");
  const texts = useRef(new Map<string, string>());
  const values = useRef(new Map<string, unknown>());  // undefined: not known
  const cells = useRef(new Map<string, HTMLElement>());
  const pending = useRef(new Map<string, { x: string; v: unknown }>());
  const frame = useRef(0);
  const wall = useRef<HTMLCanvasElement | null>(null);
  const byParameter = useRef(new Map<string, Parameter>());
  const withWall = kWallTypes.has(type);
  // Removed elsewhere, the page says so rather than showing values that no longer come; added
  // again or changed (a restore may change its type), its parameters are read again.
  const [gone, setGone] = useState(false);
  const [generation, setGeneration] = useState(0);
  useChanges((changes) => {
    const mine = changes.filter((c) => c.c === connection || c.what === "resync");
    if (mine.some((c) => c.what === "connectionAdded" || c.what === "connectionChanged" || c.what === "resync"))
      setGeneration((g) => g + 1);
    else if (mine.some((c) => c.what === "connectionRemoved")) setGone(true);
  });
  useEffect(() => {
    setGone(false);
    setError("");
    texts.current = new Map();
    values.current = new Map();
    pending.current = new Map();
    setParameters([]);
    subscribe([connection]);
    api<Parameter[]>("GET", `/connections/${encodeURIComponent(connection)}/parameters`).then((list) => {
      // Values pushed while the list was on its way are newer than the list's.
      for (const p of list) {
        if (texts.current.has(p.parameter)) continue;
        texts.current.set(p.parameter, p.known ? p.text : "");
        values.current.set(p.parameter, p.known ? p.value : undefined);
      }
      byParameter.current = new Map(list.map((p) => [p.parameter, p]));
      setParameters(list);
    }, (e) => {
      if (e instanceof ApiError && e.status === 404) setGone(true);
      else setError(e.message);
    });
    return () => {
      subscribe([]);
      cancelAnimationFrame(frame.current);
      frame.current = 0;
    };
  }, [connection, generation]);
  const drawCell = (context: CanvasRenderingContext2D, index: number) => {
    const parameter = `logic/${index}`;
    const value = values.current.get(parameter);
    context.fillStyle = !index || !byParameter.current.has(parameter) || value === undefined || value === null
      ? kWallColours.unknown : truthy(value) ? kWallColours.on : kWallColours.off;
    context.fillRect((index % kWallSize) * kWallPitch, Math.floor(index / kWallSize) * kWallPitch, kWallPitch - 1,
      kWallPitch - 1);
  };
  const drawWall = () => {
    const context = wall.current?.getContext("2d");
    if (!context) return;
    context.fillStyle = kWallColours.background;
    context.fillRect(0, 0, kWallSize * kWallPitch, kWallSize * kWallPitch);
    for (let index = 0; index < kWallSize * kWallSize; index++) drawCell(context, index);
  };
  useEffect(drawWall, [parameters, withWall]);
  const flush = () => {
    frame.current = 0;
    const context = wall.current?.getContext("2d");
    for (const [parameter, { x, v }] of pending.current) {
      texts.current.set(parameter, x);
      values.current.set(parameter, v);
      const cell = cells.current.get(parameter);
      if (cell && cell.textContent !== x) cell.textContent = x;
      const index = context ? wallIndex(parameter) : 0;
      if (index) drawCell(context!, index);
    }
    pending.current.clear();
  };
  usePush((message) => {
    if (message.t !== "value" || message.c !== connection) return;
    pending.current.set(message.p, { x: message.x, v: message.v });
    if (!frame.current) frame.current = requestAnimationFrame(flush);
  });
  const cellAt = (event: MouseEvent) => {
    const box = (event.currentTarget as HTMLCanvasElement).getBoundingClientRect();
    const column = Math.min(kWallSize - 1, Math.max(0, Math.floor(((event.clientX - box.left) / box.width) * kWallSize)));
    const row = Math.min(kWallSize - 1, Math.max(0, Math.floor(((event.clientY - box.top) / box.height) * kWallSize)));
    return row * kWallSize + column;
  };
  const hint = (event: MouseEvent) => {
    const index = cellAt(event);
    const p = byParameter.current.get(`logic/${index}`);
    let text = "";
    if (index && p) {
      const value = values.current.get(p.parameter);
      text = `${index}${p.caption ? " - " + p.caption : ""}\nState: ${
        value === undefined || value === null ? "unknown (no value reported yet)" : texts.current.get(p.parameter)}`;
      if (p.writable && canSet) text += "\nDouble-click to switch it.";
    }
    (event.currentTarget as HTMLCanvasElement).title = text;
  };
  const switchCell = (event: MouseEvent) => {
    const p = byParameter.current.get(`logic/${cellAt(event)}`);
    if (!p || !p.writable || !canSet) return;
    const value = values.current.get(p.parameter);
    void set(p, value !== undefined && value !== null && truthy(value) ? "false" : "true");
  };
  const valueCell = (parameter: string) => (element: HTMLElement | null) => {
    if (!element) {
      cells.current.delete(parameter);
      return;
    }
    cells.current.set(parameter, element);
    element.textContent = texts.current.get(parameter) ?? "";
  };
  const canSet = roleRank[role] >= roleRank.operator;
  const set = async (parameter: Parameter, text: string) => {
    setError("");
    let value: unknown = text;
    if (parameter.type === "Boolean") value = text === "true" || text === "1";
    else if ((parameter.type === "Integer" || parameter.type === "Float") && text.trim() !== "") value = Number(text);
    try {
      await api("PUT", `/connections/${encodeURIComponent(connection)}/parameters/${parameter.parameter}`, { value });
    } catch (e) {
      setError((e as Error).message);
    }
  };
  const shown = useMemo(() => {
    const lower = filter.toLowerCase();
    return parameters.filter((p) => !filter || p.parameter.includes(filter) || p.caption.toLowerCase().includes(lower));
  }, [parameters, filter]);
  // Only the rows in view (and a few beyond) are in the document: a table of thousands of rows
  // costs the browser a layout of all of them whenever one value changes.
  const [scrollTop, setScrollTop] = useState(0);
  const [viewHeight, setViewHeight] = useState(600);
  const first = Math.max(0, Math.floor(scrollTop / kRowHeight) - 10);
  const last = Math.min(shown.length, first + Math.ceil(viewHeight / kRowHeight) + 20);
  if (gone)
    return (
      <div class="panel">
        <p class="error" id="parameters-gone">The connection {connection} was removed {kElsewhere}; its parameters are gone.</p>
      </div>
    );
  return (
    <div class="panel">
      <div class="toolbar">
        <strong>Parameters of {connection}</strong>
        <input id="parameter-filter" placeholder="Filter" value={filter} onInput={(e) => setFilter(e.currentTarget.value)} />
      </div>
      <ErrorLine error={error} />
      {withWall && (
        <div class="wall">
          <canvas id="logic-wall" ref={wall} width={kWallSize * kWallPitch} height={kWallSize * kWallPitch}
            onMouseMove={hint} onDblClick={switchCell}></canvas>
          <div class="legend">
            <span><i style={{ background: kWallColours.on }}></i>true</span>
            <span><i style={{ background: kWallColours.off }}></i>false</span>
            <span><i style={{ background: kWallColours.unknown }}></i>unknown / not in use</span>
            {canSet && <span>Double-click a writable cell to switch it.</span>}
          </div>
        </div>
      )}
      <div class="rows" ref={(element) => {
        if (element && element.clientHeight && element.clientHeight !== viewHeight) setViewHeight(element.clientHeight);
      }}
        onScroll={(e) => setScrollTop(e.currentTarget.scrollTop)}>
      <table id="parameters" data-count={shown.length}>
        <thead><tr><th>Parameter</th><th>Caption</th><th>Value</th><th>Set</th></tr></thead>
        <tbody>
          {first > 0 && <tr class="spacer" style={{ height: `${first * kRowHeight}px` }}></tr>}
          {shown.slice(first, last).map((p) => (
            <tr key={p.parameter} data-parameter={p.parameter}>
              <td>{p.parameter}</td>
              <td>{p.caption}</td>
              <td class="value" ref={valueCell(p.parameter)}></td>
              <td>
                {/* A viewer sees that the value could be set, by an operator. */}
                {p.writable && (
                  <span title={canSet ? "" : "Setting values needs the role operator"}>
                    <input class="set-value" size={8} disabled={!canSet} />
                    <button class="set" disabled={!canSet} onClick={(e) =>
                      set(p, (e.currentTarget.previousElementSibling as HTMLInputElement).value)}>Set</button>
                  </span>
                )}
              </td>
            </tr>
          ))}
          {last < shown.length && <tr class="spacer" style={{ height: `${(shown.length - last) * kRowHeight}px` }}></tr>}
        </tbody>
      </table>
      </div>
    </div>
  );
}

function Connections({ session }: { session: Session }) {
  const [connections, setConnections] = useState<Connection[]>([]);
  const [selected, setSelected] = useState("");
  const [adding, setAdding] = useState(false);
  const [editing, setEditing] = useState("");
  const [error, setError] = useState("");
  const reload = useSerialRead(() => api<Connection[]>("GET", "/connections").then(setConnections, (e) => setError(e.message)));
  useEffect(() => void reload(), []);
  // Added, removed, renamed or edited elsewhere: the list as the engine has it now.
  useChanges((changes) => {
    if (changes.some((c) => c.what.startsWith("connection") || c.what === "resync")) void reload();
  });
  // States arrive in bursts when many connections start: applied where they are, at most once a
  // frame; an unknown connection (added elsewhere) or an error (its text) asks for the list.
  const states = useRef(new Map<string, Partial<Connection>>());
  const frame = useRef(0);
  const applyStates = () => {
    frame.current = 0;
    const changes = states.current;
    states.current = new Map();
    setConnections((list) => {
      let missing = false;
      const known = new Set(list.map((c) => c.id));
      for (const [id, change] of changes) if (!known.has(id) || change.state === "Error") missing = true;
      if (missing) void reload();
      return list.map((c) => (changes.has(c.id) ? { ...c, ...changes.get(c.id) } : c));
    });
  };
  useEffect(() => () => cancelAnimationFrame(frame.current), []);
  usePush((message) => {
    if (message.t !== "state" && message.t !== "subState") return;
    const change = { ...states.current.get(message.c) };
    if (message.t === "state") change.state = message.state;
    else change.subState = message.subState;
    states.current.set(message.c, change);
    if (!frame.current) frame.current = requestAnimationFrame(applyStates);
  });
  const command = async (id: string, what: string) => {
    setError("");
    try {
      if (what === "remove") {
        if (!confirm(`Remove the connection ${id}?`)) return;
        await api("DELETE", `/connections/${encodeURIComponent(id)}`);
        if (selected === id) setSelected("");
      } else {
        await api("POST", `/connections/${encodeURIComponent(id)}/${what}`);
      }
      await reload();
    } catch (e) {
      setError((e as Error).message);
    }
  };
  const operator = roleRank[session.role] >= roleRank.operator;
  const admin = session.role === "admin";
  return (
    <div>
      <div class="toolbar">
        {admin && <button id="add" onClick={() => setAdding(!adding)}>Add Connection...</button>}
      </div>
      {adding && (
        <AddConnection
          onAdded={(id) => {
            setAdding(false);
            setSelected(id);
            void reload();
          }}
        />
      )}
      {editing && (
        <EditConnection
          id={editing}
          onDone={(newId) => {
            setEditing("");
            if (newId) setSelected(newId);
            void reload();
          }}
        />
      )}
      <ErrorLine error={error} />
      <table id="connections">
        <thead><tr><th>Connection</th><th>Type</th><th>Group</th><th>State</th><th></th></tr></thead>
        <tbody>
          {connections.map((c) => (
            <tr key={c.id} data-id={c.id} class={c.id === selected ? "selected" : ""} onClick={() => setSelected(c.id)}>
              <td><span class={`state state-${stateIndex(c)}`}></span>{c.description} ({c.id})</td>
              <td>{c.type}</td>
              <td>{c.group}</td>
              <td class="state-text" title={c.error}>{stateText(c)}</td>
              <td>
                {operator && c.state !== "Running" && <button class="start" onClick={() => command(c.id, "start")}>Start</button>}
                {operator && c.state === "Running" && <button class="stop" onClick={() => command(c.id, "stop")}>Stop</button>}
                {admin && <button class="edit" onClick={() => setEditing(c.id)}>Edit...</button>}
                {admin && <button class="remove" onClick={() => command(c.id, "remove")}>Remove</button>}
              </td>
            </tr>
          ))}
        </tbody>
      </table>
      {selected && (
        <Parameters connection={selected} type={connections.find((c) => c.id === selected)?.type ?? ""}
          role={session.role} />
      )}
    </div>
  );
}

interface LogLine { sequence: number; time: string; level: string; origin: string; text: string }

// The lines kept so far, then the new ones as they are pushed: the page asks for the pushes first
// and reads what was kept once they are on, so no line falls between the two.
function Log() {
  const [lines, setLines] = useState<LogLine[]>([]);
  const [level, setLevel] = useState("Debug");
  const [ready, setReady] = useState("");  // the level whose kept lines are read
  const last = useRef(0);
  const reading = useRef(false);
  const waiting = useRef<LogLine[]>([]);
  const add = (more: LogLine[]) => {
    const fresh = more.filter((l) => l.sequence > last.current);
    if (!fresh.length) return;
    last.current = fresh[fresh.length - 1].sequence;
    setLines((old) => [...old, ...fresh].slice(-2000));
  };
  useEffect(() => {
    last.current = 0;
    waiting.current = [];
    setLines([]);
    setReady("");
    subscribeLog(level);
    return () => subscribeLog(null);
  }, [level]);
  // Lines can come at line rate: they are shown once a frame.
  const frame = useRef(0);
  const flush = () => {
    frame.current = 0;
    if (reading.current) return;
    const pushed = waiting.current;
    waiting.current = [];
    add(pushed);
  };
  useEffect(() => () => cancelAnimationFrame(frame.current), []);
  usePush((message) => {
    if (message.t === "log") {
      // A hidden page draws no frames: only as many lines wait as are ever shown.
      if (waiting.current.push(message) > 2000) waiting.current.splice(0, waiting.current.length - 2000);
      if (!frame.current) frame.current = requestAnimationFrame(flush);
    } else if (message.t === "subscribed" && message.log === level) {
      // On, or on again after the link came back: what was kept meanwhile.
      reading.current = true;
      api<{ lines: LogLine[] }>("GET", `/log?after=${last.current}&level=${level}&limit=500`).then(
        (answer) => add(answer.lines),
        () => undefined,
      ).finally(() => {
        reading.current = false;
        const pushed = waiting.current;
        waiting.current = [];
        add(pushed);
        setReady(level);
      });
    }
  });
  return (
    <div>
      <div class="toolbar">
        <select id="log-level" value={level} onChange={(e) => setLevel(e.currentTarget.value)}>
          {["Debug", "Info", "Warning", "Error"].map((l) => <option value={l}>{l}</option>)}
        </select>
      </div>
      <table id="log" data-ready={ready}>
        <thead><tr><th>Time</th><th>Level</th><th>Origin</th><th>Text</th></tr></thead>
        <tbody>
          {lines.slice().reverse().map((l) => (
            <tr key={l.sequence} class={`level-${l.level}`}><td>{l.time}</td><td>{l.level}</td><td>{l.origin}</td><td>{l.text}</td></tr>
          ))}
        </tbody>
      </table>
    </div>
  );
}

// The rules as the API keeps them: folders of folders and rules.
interface Conversion {
  Type: string;
  Mapping?: { From: string; To: string }[];
  Factor?: number;
  Offset?: number;
  FaderMin?: number;
  FaderMax?: number;
  DBMin?: number;
  DBMax?: number;
  Curve?: string;
  Value?: string;
  Values?: string[];
  Negate?: boolean;
  RegularExpression?: boolean;
  ReturnBool?: boolean;
}
interface Destination { Parameter: string; Conversions?: Conversion[] }
interface Rule {
  Enabled: boolean;
  Description: string;
  Source: string;
  Destinations: Destination[];
  Conversions: Conversion[];
  Condition: { Parameter: string; Filter: Conversion };
  LUAScript: string;
}
interface RuleFolder { Name?: string; Folders?: RuleFolder[]; Rules?: Rule[]; Revision?: number }

// The desktop's conversion kinds with their captions, and the defaults a new one starts with.
const kConversions: [string, string, Conversion][] = [
  ["Negate", "Negate", { Type: "Negate" }],
  ["ValueMapping", "Value mapping", { Type: "ValueMapping", Mapping: [] }],
  ["Scale", "Linear scale", { Type: "Scale", Factor: 1, Offset: 0 }],
  ["FaderToDB", "Fader position to dB", { Type: "FaderToDB", FaderMin: 0, FaderMax: 1, DBMin: -127, DBMax: 10, Curve: "Default" }],
  ["DBToFader", "dB to fader position", { Type: "DBToFader", FaderMin: 0, FaderMax: 1, DBMin: -127, DBMax: 10, Curve: "Default" }],
  ["FixedValue", "Fixed value", { Type: "FixedValue", Value: "" }],
  ["Filter", "Filter values", { Type: "Filter", Values: [], Negate: false, RegularExpression: false, ReturnBool: false }],
];
const newFilter = (): Conversion => structuredClone(kConversions[6][2]);
const newRule = (): Rule => ({
  Enabled: true, Description: "", Source: "", Destinations: [], Conversions: [],
  Condition: { Parameter: "", Filter: newFilter() }, LUAScript: "",
});

// Where a rule or folder is: the folder indices from the top, then the rule's index (or -1).
type RulePath = { folders: number[]; rule: number };
function folderAt(root: RuleFolder, folders: number[]): RuleFolder {
  return folders.reduce((at, i) => (at.Folders || [])[i], root);
}

function Conversions({ list, readOnly, onChange, name }: {
  list: Conversion[]; readOnly: boolean; onChange: (list: Conversion[]) => void; name: string;
}) {
  const [adding, setAdding] = useState("Negate");
  const update = (index: number, change: Partial<Conversion>) =>
    onChange(list.map((c, i) => (i === index ? { ...c, ...change } : c)));
  const number = (index: number, c: Conversion, key: keyof Conversion, caption: string) => (
    <label>{caption} <input type="number" step="any" name={`${name}/${index}/${key}`} disabled={readOnly}
      value={String(c[key] ?? 0)} onInput={(e) => update(index, { [key]: Number(e.currentTarget.value) })} /></label>
  );
  const flag = (index: number, c: Conversion, key: keyof Conversion, caption: string) => (
    <label><input type="checkbox" name={`${name}/${index}/${key}`} disabled={readOnly} checked={Boolean(c[key])}
      onChange={(e) => update(index, { [key]: e.currentTarget.checked })} /> {caption}</label>
  );
  return (
    <div class="conversions" data-name={name}>
      {list.map((c, index) => (
        <div class="conversion" data-type={c.Type}>
          <strong>{kConversions.find(([key]) => key === c.Type)?.[1] ?? c.Type}</strong>
          {c.Type === "ValueMapping" && (
            <label>From=To, one a line ("*" matches every value)
              <textarea rows={3} name={`${name}/${index}/Mapping`} disabled={readOnly}
                value={(c.Mapping || []).map((m) => `${m.From}=${m.To}`).join("\n")}
                onInput={(e) => update(index, {
                  Mapping: e.currentTarget.value.split("\n").filter((l) => l.includes("=")).map((l) => {
                    const at = l.indexOf("=");
                    return { From: l.slice(0, at), To: l.slice(at + 1) };
                  }),
                })} /></label>
          )}
          {c.Type === "Scale" && <span>{number(index, c, "Factor", "Factor")} {number(index, c, "Offset", "Offset")}</span>}
          {(c.Type === "FaderToDB" || c.Type === "DBToFader") && (
            <span>{number(index, c, "FaderMin", "Fader min")} {number(index, c, "FaderMax", "Fader max")}
              {number(index, c, "DBMin", "dB min")} {number(index, c, "DBMax", "dB max")}</span>
          )}
          {c.Type === "FixedValue" && (
            <label>Value <input name={`${name}/${index}/Value`} disabled={readOnly} value={c.Value ?? ""}
              onInput={(e) => update(index, { Value: e.currentTarget.value })} /></label>
          )}
          {c.Type === "Filter" && (
            <span>
              <label>Values, one a line <textarea rows={2} name={`${name}/${index}/Values`} disabled={readOnly}
                value={(c.Values || []).join("\n")}
                onInput={(e) => update(index, { Values: e.currentTarget.value.split("\n").filter((l) => l !== "") })} /></label>
              {flag(index, c, "Negate", "Negate")} {flag(index, c, "RegularExpression", "Regular expression")}
              {flag(index, c, "ReturnBool", "Return true/false")}
            </span>
          )}
          {!readOnly && <button class="conversion-remove" onClick={() => onChange(list.filter((_, i) => i !== index))}>Remove</button>}
        </div>
      ))}
      {!readOnly && (
        <span>
          <select class="conversion-type" value={adding} onChange={(e) => setAdding(e.currentTarget.value)}>
            {kConversions.map(([key, caption]) => <option value={key}>{caption}</option>)}
          </select>
          <button class="conversion-add"
            onClick={() => onChange([...list, structuredClone(kConversions.find(([key]) => key === adding)![2])])}>
            Add Conversion</button>
        </span>
      )}
    </div>
  );
}

// The desktop's "Select Parameter": the path typed or chosen from the gateway's connections as
// they are now and the chosen one's parameters; a destination must be writable.
function ParameterPicker({ caption, path, writable, onPick, onClose }: {
  caption: string; path: string; writable: boolean; onPick: (path: string) => void; onClose: () => void;
}) {
  const [text, setText] = useState(path);
  const [connections, setConnections] = useState<Connection[]>([]);
  const [connection, setConnection] = useState(path.includes("/") ? path.slice(0, path.indexOf("/")) : "");
  const [parameters, setParameters] = useState<Parameter[]>([]);
  const [filter, setFilter] = useState("");
  const [error, setError] = useState("");
  const reload = useSerialRead(() => api<Connection[]>("GET", "/connections").then(setConnections, (e) => setError(e.message)));
  useEffect(() => void reload(), []);
  useChanges((changes) => {
    if (changes.some((c) => ["connectionAdded", "connectionRemoved", "connectionChanged", "resync"].includes(c.what)))
      void reload();
  });
  // The states as they change, as on the connections page.
  usePush((message) => {
    if (message.t !== "state" && message.t !== "subState") return;
    setConnections((list) => list.map((c) => (c.id !== message.c ? c
      : message.t === "state" ? { ...c, state: message.state } : { ...c, subState: message.subState })));
  });
  useEffect(() => {
    setParameters([]);
    if (!connection) return;
    api<Parameter[]>("GET", `/connections/${encodeURIComponent(connection)}/parameters`).then(setParameters,
      (e) => setError(e.message));
  }, [connection]);
  const lower = filter.toLowerCase();
  const shown = parameters.filter((p) => !filter || p.parameter.toLowerCase().includes(lower) ||
    p.caption.toLowerCase().includes(lower));
  const chosen = (p: Parameter) => `${connection}/${p.parameter}`;
  return (
    <div class="panel picker" id="parameter-picker">
      <strong>{caption}</strong>
      <div class="toolbar">
        <label>Parameter <input id="picker-path" size={40} value={text} onInput={(e) => setText(e.currentTarget.value)} /></label>
      </div>
      <div class="split">
        <fieldset><legend>Connection</legend>
          <ul class="list" id="picker-connections">
            {connections.map((c) => (
              <li data-id={c.id} class={c.id === connection ? "selected" : ""} onClick={() => setConnection(c.id)}>
                <span class={`state state-${stateIndex(c)}`}></span>{c.id} ({c.description})</li>
            ))}
          </ul>
        </fieldset>
        <fieldset><legend>Parameter</legend>
          <input id="picker-filter" placeholder="Filter..." value={filter} onInput={(e) => setFilter(e.currentTarget.value)} />
          <table id="picker-parameters">
            <thead><tr><th>ID</th><th>Description</th></tr></thead>
            <tbody>
              {shown.map((p) => {
                const usable = !writable || p.writable;
                return (
                  <tr data-parameter={p.parameter} class={`${usable ? "" : "unusable"}${chosen(p) === text ? " selected" : ""}`}
                    title={usable ? "" : "Not writable: it cannot be a destination."}
                    onClick={() => usable && setText(chosen(p))}
                    onDblClick={() => usable && onPick(chosen(p))}>
                    <td>{p.parameter}</td><td>{p.caption}</td></tr>
                );
              })}
            </tbody>
          </table>
        </fieldset>
      </div>
      <button id="picker-ok" onClick={() => onPick(text.trim())}>OK</button>
      <button id="picker-cancel" onClick={onClose}>Cancel</button>
      <ErrorLine error={error} />
    </div>
  );
}

// Which path the picker is open for: the source, the condition or a destination's index.
type PickerFor = { what: "source" | "condition" } | { what: "destination"; index: number };

function RuleEditor({ rule, readOnly, onChange }: { rule: Rule; readOnly: boolean; onChange: (rule: Rule) => void }) {
  const [lua, setLua] = useState("");
  const [picking, setPicking] = useState<PickerFor | null>(null);
  const change = (part: Partial<Rule>) => onChange({ ...rule, ...part });
  const picked = (path: string) => {
    if (!picking) return;
    if (picking.what === "source") change({ Source: path });
    else if (picking.what === "condition") change({ Condition: { ...rule.Condition, Parameter: path } });
    else if ("index" in picking)
      change({ Destinations: rule.Destinations.map((x, i) => (i === picking.index ? { ...x, Parameter: path } : x)) });
    setPicking(null);
  };
  const pick = (what: PickerFor) => !readOnly && (
    <button class="pick" data-for={what.what === "destination" ? `destination/${what.index}` : what.what}
      onClick={() => setPicking(what)}>...</button>
  );
  const check = async () => {
    setLua("");
    try {
      const answer = await api<{ valid: boolean; error?: string }>("POST", "/rules/check-lua", { script: rule.LUAScript });
      setLua(answer.valid ? "The script is valid." : answer.error || "The script is not valid.");
    } catch (e) {
      setLua((e as Error).message);
    }
  };
  const filter = rule.Condition.Filter || newFilter();
  return (
    <div class="panel" id="rule-editor">
      {picking && (
        <ParameterPicker
          caption={picking.what === "source" ? "Select Source Parameter"
            : picking.what === "condition" ? "Select Condition Parameter" : "Select Destination Parameter"}
          path={picking.what === "source" ? rule.Source : picking.what === "condition" ? rule.Condition.Parameter
            : "index" in picking ? rule.Destinations[picking.index]?.Parameter ?? "" : ""}
          writable={picking.what === "destination"} onPick={picked} onClose={() => setPicking(null)} />
      )}
      <table><tbody>
        <tr><td>Enabled</td><td><input type="checkbox" id="rule-enabled" disabled={readOnly} checked={rule.Enabled}
          onChange={(e) => change({ Enabled: e.currentTarget.checked })} /></td></tr>
        <tr><td>Description</td><td><input id="rule-description" disabled={readOnly} value={rule.Description}
          onInput={(e) => change({ Description: e.currentTarget.value })} /></td></tr>
        <tr><td>Source</td><td><input id="rule-source" placeholder="connection/parameter" disabled={readOnly}
          value={rule.Source} onInput={(e) => change({ Source: e.currentTarget.value })} />{pick({ what: "source" })}</td></tr>
        <tr><td>Conversions</td><td><Conversions name="rule" list={rule.Conversions || []} readOnly={readOnly}
          onChange={(list) => change({ Conversions: list })} /></td></tr>
        <tr><td>Destinations</td><td>
          {rule.Destinations.map((d, index) => (
            <div class="destination">
              <input class="destination-parameter" placeholder="connection/parameter" disabled={readOnly} value={d.Parameter}
                onInput={(e) => {
                  const value = e.currentTarget.value;
                  change({ Destinations: rule.Destinations.map((x, i) => (i === index ? { ...x, Parameter: value } : x)) });
                }} />
              {pick({ what: "destination", index })}
              {!readOnly && <button class="destination-remove"
                onClick={() => change({ Destinations: rule.Destinations.filter((_, i) => i !== index) })}>Remove</button>}
              <Conversions name={`destination/${index}`} list={d.Conversions || []} readOnly={readOnly}
                onChange={(list) => change({
                  Destinations: rule.Destinations.map((x, i) => (i === index ? { ...x, Conversions: list } : x)),
                })} />
            </div>
          ))}
          {!readOnly && <button id="destination-add"
            onClick={() => change({ Destinations: [...rule.Destinations, { Parameter: "" }] })}>Add Destination</button>}
        </td></tr>
        <tr><td>Condition</td><td>
          <input id="rule-condition" placeholder="connection/parameter (empty: always)" disabled={readOnly}
            value={rule.Condition.Parameter}
            onInput={(e) => change({ Condition: { ...rule.Condition, Parameter: e.currentTarget.value } })} />
          {pick({ what: "condition" })}
          <label> its values, one a line <textarea id="rule-condition-values" rows={2} disabled={readOnly}
            value={(filter.Values || []).join("\n")}
            onInput={(e) => change({ Condition: { ...rule.Condition, Filter: { ...filter,
              Values: e.currentTarget.value.split("\n").filter((l) => l !== "") } } })} /></label>
          <label><input type="checkbox" id="rule-condition-negate" disabled={readOnly} checked={Boolean(filter.Negate)}
            onChange={(e) => change({ Condition: { ...rule.Condition, Filter: { ...filter, Negate: e.currentTarget.checked } } })} />
            {" "}Negate</label>
          <label><input type="checkbox" id="rule-condition-regexp" disabled={readOnly} checked={Boolean(filter.RegularExpression)}
            onChange={(e) => change({ Condition: { ...rule.Condition, Filter: { ...filter,
              RegularExpression: e.currentTarget.checked } } })} />{" "}Regular expression</label>
        </td></tr>
        <tr><td>Lua script</td><td>
          <textarea id="rule-lua" class="script" rows={6} disabled={readOnly} value={rule.LUAScript}
            onInput={(e) => change({ LUAScript: e.currentTarget.value })} />
          <button id="rule-lua-check" onClick={check}>Check Syntax</button> <span id="rule-lua-message">{lua}</span>
        </td></tr>
      </tbody></table>
    </div>
  );
}

type Step = { tree: RuleFolder; selected: RulePath };
const kUndoSteps = 100;
// The fields a change of a rule touched: one field typed into is one undo step.
// A destination or conversion added or removed is a step of its own ("").
function changedKeys(before: Rule, after: Rule): string {
  const keys = (Object.keys(after) as (keyof Rule)[])
    .filter((key) => JSON.stringify(before[key]) !== JSON.stringify(after[key]));
  const count = (rule: Rule) => JSON.stringify([rule.Destinations.length, (rule.Conversions || []).length,
    rule.Destinations.map((d) => (d.Conversions || []).length)]);
  return count(before) === count(after) ? keys.join(",") : "";
}

// The rule tree: folders and rules as the desktop shows them; the selected rule in the editor.
// Changes are kept in the page until saved, then set as a whole through the engine.
function Rules({ role }: { role: Role }) {
  const [tree, setTree] = useState<RuleFolder | null>(null);
  const [selected, setSelected] = useState<RulePath>({ folders: [], rule: -1 });
  const [changed, setChanged] = useState(false);
  const [message, setMessage] = useState("");
  // The steps since the last save, as the desktop keeps them: the tree and the selection before
  // each change. Typing in one field of one rule is one step, not one per key.
  const [undo, setUndo] = useState<Step[]>([]);
  const [redo, setRedo] = useState<Step[]>([]);
  const lastKind = useRef("");
  const saved = useRef<RuleFolder | null>(null);
  const readOnly = role !== "admin";
  // Changed elsewhere while there are changes here: they are kept until the user reloads (a save
  // would be refused for the stale tree anyway).
  const [elsewhere, setElsewhere] = useState(false);
  const saving = useRef<Promise<unknown> | null>(null);
  const changedNow = useRef(false);
  changedNow.current = changed;
  // The tree as the gateway holds it now: nothing to undo, nothing unsaved.
  const takeSaved = (root: RuleFolder) => {
    saved.current = root;
    setTree(root);
    setUndo([]);
    setRedo([]);
    lastKind.current = "";
    setChanged(false);
    setElsewhere(false);
  };
  const show = (root: RuleFolder) => {
    takeSaved(root);
    // The same place, where the new tree still has it.
    setSelected((at) => {
      const folder = at.folders.every((_, i) => folderAt(root, at.folders.slice(0, i + 1)) !== undefined)
        ? folderAt(root, at.folders) : undefined;
      if (!folder) return { folders: [], rule: -1 };
      return at.rule < (folder.Rules || []).length ? at : { folders: at.folders, rule: -1 };
    });
  };
  useEffect(() => {
    api<RuleFolder>("GET", "/rules").then(show, (e) => setMessage(e.message));
  }, []);
  // A change told while this page saves may be its own save: it is looked at once the save is
  // answered, and only a revision other than the one this page holds is a change elsewhere.
  const follow = useSerialRead(async () => {
    if (saving.current) await saving.current.catch(() => undefined);
    const root = await api<RuleFolder>("GET", "/rules");
    if (saved.current && root.Revision === saved.current.Revision)
      return;
    if (changedNow.current) setElsewhere(true);
    else show(root);
  });
  useChanges((changes) => {
    if (changes.some((c) => c.what === "rules" || c.what === "resync")) void follow();
  });
  const reloadFromElsewhere = async () => {
    if (!confirm("Reload the rules as they are now? The changes made here are lost.")) return;
    try {
      show(await api<RuleFolder>("GET", "/rules"));
      setMessage("Reloaded the rules as they are now");
    } catch (e) {
      setMessage((e as Error).message);
    }
  };
  if (!tree) return <p id="rules-message">{message}</p>;
  const edit = (work: (root: RuleFolder) => void, kind = "") => {
    const next = structuredClone(tree);
    work(next);
    if (!kind || kind !== lastKind.current || !undo.length)
      setUndo([...undo, { tree, selected }].slice(-kUndoSteps));
    lastKind.current = kind;
    setRedo([]);
    setTree(next);
    setChanged(true);
    setMessage("");
  };
  const step = (from: Step[], to: Step[], setFrom: (s: Step[]) => void, setTo: (s: Step[]) => void) => {
    if (!from.length) return;
    const back = from[from.length - 1];
    setFrom(from.slice(0, -1));
    setTo([...to, { tree, selected }]);
    lastKind.current = "";
    setTree(back.tree);
    setSelected(back.selected);
    setChanged(JSON.stringify(back.tree) !== JSON.stringify(saved.current));
    setMessage("");
  };
  const revert = () => {
    if (!saved.current || !confirm("Revert the rules to what was saved last? The changes since are lost.")) return;
    setUndo([]);
    setRedo([]);
    lastKind.current = "";
    setTree(saved.current);
    setSelected({ folders: [], rule: -1 });
    setChanged(false);
    setMessage("Reverted to the saved rules");
  };
  const same = (a: number[], b: number[]) => a.length === b.length && a.every((x, i) => x === b[i]);
  const addRule = () => {
    const folder = folderAt(tree, selected.folders);
    const index = (folder.Rules || []).length;
    edit((root) => {
      const at = folderAt(root, selected.folders);
      at.Rules = [...(at.Rules || []), newRule()];
    });
    setSelected({ folders: selected.folders, rule: index });
  };
  const addFolder = () => {
    const name = prompt("Name of the new folder");
    if (!name) return;
    edit((root) => {
      const at = folderAt(root, selected.folders);
      at.Folders = [...(at.Folders || []), { Name: name }];
    });
  };
  const remove = () => {
    const { folders, rule } = selected;
    if (rule < 0 && !folders.length) return;
    edit((root) => {
      if (rule >= 0) folderAt(root, folders).Rules!.splice(rule, 1);
      else folderAt(root, folders.slice(0, -1)).Folders!.splice(folders[folders.length - 1], 1);
    });
    setSelected({ folders: rule >= 0 ? folders : folders.slice(0, -1), rule: -1 });
  };
  const save = async () => {
    const put = api<RuleFolder>("PUT", "/rules", tree);
    saving.current = put;
    try {
      takeSaved(await put);
      setMessage("Saved");
    } catch (e) {
      setMessage((e as Error).message);
    } finally {
      if (saving.current === put) saving.current = null;
    }
  };
  const ruleText = (r: Rule) =>
    r.Description || `${r.Source || "(no source)"} -> ${r.Destinations.map((d) => d.Parameter).join(", ") || "(none)"}`;
  const folderView = (folder: RuleFolder, path: number[]): preact.JSX.Element => (
    <li class="folder">
      <span class={`node${same(selected.folders, path) && selected.rule < 0 ? " selected" : ""}`} data-folder={path.join("/")}
        onClick={() => setSelected({ folders: path, rule: -1 })}>{path.length ? folder.Name || "(folder)" : "Rules"}</span>
      <ul>
        {(folder.Folders || []).map((f, i) => folderView(f, [...path, i]))}
        {(folder.Rules || []).map((r, i) => (
          <li class={`rule${r.Enabled ? "" : " disabled"}`}>
            <span class={`node${same(selected.folders, path) && selected.rule === i ? " selected" : ""}`}
              data-rule={[...path, i].join("/")} onClick={() => setSelected({ folders: path, rule: i })}>{ruleText(r)}</span>
          </li>
        ))}
      </ul>
    </li>
  );
  const current = selected.rule >= 0 ? (folderAt(tree, selected.folders)?.Rules || [])[selected.rule] : undefined;
  return (
    <div class="rules">
      <div class="toolbar">
        {!readOnly && <button id="rule-add" onClick={addRule}>Add Rule</button>}
        {!readOnly && <button id="folder-add" onClick={addFolder}>Add Folder</button>}
        {!readOnly && <button id="rule-remove" onClick={remove}>Remove</button>}
        {!readOnly && <button id="rule-undo" disabled={!undo.length}
          onClick={() => step(undo, redo, setUndo, setRedo)}>Undo</button>}
        {!readOnly && <button id="rule-redo" disabled={!redo.length}
          onClick={() => step(redo, undo, setRedo, setUndo)}>Redo</button>}
        {!readOnly && <button id="rules-revert" disabled={!changed} onClick={revert}>Revert</button>}
        {!readOnly && <button id="rules-save" disabled={!changed} onClick={save}>Save</button>}
        <span id="rules-message">{message}</span>
      </div>
      {elsewhere && (
        <p class="hint" id="rules-elsewhere">
          The rules were changed {kElsewhere} while they were being edited here; saving these would be refused.{" "}
          <button id="rules-reload" onClick={reloadFromElsewhere}>Reload</button> shows them as they are now (the
          changes made here are lost).
        </p>
      )}
      <div class="split">
        <ul class="tree" id="rule-tree">{folderView(tree, [])}</ul>
        {current && (
          <RuleEditor rule={current} readOnly={readOnly} onChange={(rule) => edit((root) => {
            folderAt(root, selected.folders).Rules![selected.rule] = rule;
          }, `${selected.folders.join("/")}:${selected.rule}:${changedKeys(current, rule)}`)} />
        )}
      </div>
    </div>
  );
}

// The application settings: the MQTT bridge and the log; the password is write-only.
function Settings({ role }: { role: Role }) {
  const [settings, setSettings] = useState<Config | null>(null);
  const [secrets, setSecrets] = useState<Record<string, boolean>>({});
  const [patch, setPatch] = useState<Config>({});
  const [message, setMessage] = useState("");
  // Changed elsewhere while something is typed here: kept until the user reloads.
  const [elsewhere, setElsewhere] = useState(false);
  const saving = useRef<Promise<unknown> | null>(null);
  type Answer = { settings: Config; secrets: Record<string, boolean> };
  const shown = useRef("");  // the answer the form shows, to tell a change from this page's own
  const patchNow = useRef<Config>({});
  patchNow.current = patch;
  const showAnswer = (answer: Answer) => {
    shown.current = JSON.stringify(answer);
    setSettings(answer.settings);
    setSecrets(answer.secrets);
    setPatch({});
    setElsewhere(false);
  };
  // The form shows once the settings are read: what is typed before would be reset by them.
  const load = () => api<Answer>("GET", "/settings").then(showAnswer, (e) => setMessage(e.message));
  useEffect(() => void load(), []);
  const follow = useSerialRead(async () => {
    if (saving.current) await saving.current.catch(() => undefined);
    const answer = await api<Answer>("GET", "/settings");
    if (JSON.stringify(answer) === shown.current) return;
    if (Object.keys(patchNow.current).length) setElsewhere(true);
    else showAnswer(answer);
  });
  useChanges((changes) => {
    if (changes.some((c) => c.what === "settings" || c.what === "resync")) void follow();
  });
  if (!settings) return <p id="settings-message">{message}</p>;
  const mqtt = { ...((settings.MQTT as Config) || {}), ...((patch.MQTT as Config) || {}) };
  const value = (key: string) => (patch[key] !== undefined ? patch[key] : settings[key]);
  // From the state as it is by then: two fields typed before a render both count.
  const setMqtt = (key: string, v: unknown) =>
    setPatch((old) => ({ ...old, MQTT: { ...((old.MQTT as Config) || {}), [key]: v } }));
  const readOnly = role !== "admin";
  const save = async () => {
    // As the desktop's dialog: only what was typed here is written, over a change elsewhere
    // only when the user says so.
    if (elsewhere && !confirm(`The settings were changed ${kElsewhere} while they were being edited.\n\n` +
                              "Save yours over them?"))
      return;
    const put = api<Answer>("PUT", "/settings", patch);
    saving.current = put;
    try {
      showAnswer(await put);
      setMessage("Saved");
    } catch (e) {
      setMessage((e as Error).message);
    } finally {
      if (saving.current === put) saving.current = null;
    }
  };
  const reloadFromElsewhere = async () => {
    if (!confirm("Reload the settings as they are now? What was typed here is lost.")) return;
    try {
      showAnswer(await api<Answer>("GET", "/settings"));
      setMessage("Reloaded the settings as they are now");
    } catch (e) {
      setMessage((e as Error).message);
    }
  };
  return (
    <div class="panel" id="settings">
      {elsewhere && (
        <p class="hint" id="settings-elsewhere">
          The settings were changed {kElsewhere} while they were being edited here.{" "}
          <button id="settings-reload" onClick={reloadFromElsewhere}>Reload</button> shows them as they are now (what
          was typed here is lost); Save writes only the fields typed in here.
        </p>
      )}
      <table>
        <tbody>
          <tr><th colSpan={2}>MQTT bridge</th></tr>
          <tr><td>Host</td><td><input name="MQTT/Host" disabled={readOnly} value={String(mqtt.Host ?? "")}
            onInput={(e) => setMqtt("Host", e.currentTarget.value)} /></td></tr>
          <tr><td>Port</td><td><input name="MQTT/Port" type="number" disabled={readOnly} value={String(mqtt.Port ?? "")}
            onInput={(e) => setMqtt("Port", Number(e.currentTarget.value))} /></td></tr>
          <tr><td>Use TLS</td><td><input name="MQTT/UseTLS" type="checkbox" disabled={readOnly} checked={Boolean(mqtt.UseTLS)}
            onChange={(e) => setMqtt("UseTLS", e.currentTarget.checked)} /></td></tr>
          <tr><td>User</td><td><input name="MQTT/User" disabled={readOnly} value={String(mqtt.User ?? "")}
            onInput={(e) => setMqtt("User", e.currentTarget.value)} /></td></tr>
          {/* Emptied once saved: what was typed stays in the page no longer than needed. */}
          <tr><td>Password</td><td><input name="MQTT/Password" type="password" disabled={readOnly} autocomplete="new-password"
            placeholder={secrets["MQTT/Password"] ? "(set; type to replace)" : "(not set)"}
            value={String(((patch.MQTT as Config) || {}).Password ?? "")}
            onInput={(e) => setMqtt("Password", e.currentTarget.value)} /></td></tr>
          <tr><td>Topic prefix</td><td><input name="MQTT/Prefix" disabled={readOnly} value={String(mqtt.Prefix ?? "")}
            onInput={(e) => setMqtt("Prefix", e.currentTarget.value)} /></td></tr>
          <tr><th colSpan={2}>Log</th></tr>
          <tr><td>Level of the daily files</td><td>
            <select name="LogLevel" disabled={readOnly} value={String(value("LogLevel") ?? "")}
              onChange={(e) => {
                const value = e.currentTarget.value;
                setPatch((old) => ({ ...old, LogLevel: value }));
              }}>
              {["Debug", "Info", "Warning", "Error"].map((l) => <option value={l}>{l}</option>)}
            </select></td></tr>
          <tr><td>Days kept (0: all)</td><td><input name="LogRetentionDays" type="number" min={0} disabled={readOnly}
            value={String(value("LogRetentionDays") ?? "")}
            onInput={(e) => {
              const value = Number(e.currentTarget.value);
              setPatch((old) => ({ ...old, LogRetentionDays: value }));
            }} /></td></tr>
        </tbody>
      </table>
      {!readOnly && <button id="settings-save" onClick={save}>Save</button>}
      <span id="settings-message"> {message}</span>
    </div>
  );
}

interface BackupChange { id: string; change: "added" | "removed" | "changed"; old?: unknown; new?: unknown }
interface BackupDiff { name: string; connections: BackupChange[]; settingsChanged: boolean; rulesChanged: boolean }

function Backups({ role }: { role: Role }) {
  const [backups, setBackups] = useState<{ name: string; time: string; size: number }[]>([]);
  const [diff, setDiff] = useState<BackupDiff | null>(null);
  const [message, setMessage] = useState("");
  const reload = () => api<typeof backups>("GET", "/backups").then(setBackups, (e) => setMessage(e.message));
  useEffect(() => void reload(), []);
  const show = async (name: string) => {
    setMessage("");
    try {
      setDiff(await api<BackupDiff>("GET", `/backups/${name}`));
    } catch (e) {
      setMessage((e as Error).message);
    }
  };
  const restore = async (name: string) => {
    if (!confirm(`Restore the configuration of ${name}?`)) return;
    try {
      await api("POST", `/backups/${name}/restore`);
      setMessage(`Restored ${name}`);
      await show(name);
      await reload();
    } catch (e) {
      setMessage((e as Error).message);
    }
  };
  return (
    <div>
      <table id="backups">
        <thead><tr><th>Backup</th><th>Time</th><th>Size</th><th></th></tr></thead>
        <tbody>
          {backups.map((b) => (
            <tr data-backup={b.name}><td>{b.name}</td><td>{b.time}</td><td>{b.size}</td>
              <td><button class="changes" onClick={() => show(b.name)}>Changes</button>
                {role === "admin" && <button class="restore" onClick={() => restore(b.name)}>Restore</button>}</td></tr>
          ))}
        </tbody>
      </table>
      <p id="backup-message">{message}</p>
      {diff && (
        <div class="panel" id="backup-changes">
          <strong>Restoring {diff.name} would change:</strong>
          <ul>
            {diff.connections.map((c) => <li data-change={c.id}>{c.id}: {c.change}</li>)}
            {diff.settingsChanged && <li>the settings</li>}
            {diff.rulesChanged && <li>the rules</li>}
            {!diff.connections.length && !diff.settingsChanged && !diff.rulesChanged && <li id="no-changes">nothing</li>}
          </ul>
        </div>
      )}
    </div>
  );
}

interface AuditLine { when: string; who: string; from: string; what: string; target: string; old: unknown; new: unknown }

function Audit() {
  const [lines, setLines] = useState<AuditLine[]>([]);
  useEffect(() => void api<AuditLine[]>("GET", "/audit?limit=500").then(setLines), []);
  const show = (value: unknown) => (value === null || value === undefined ? "" : JSON.stringify(value));
  return (
    <table id="audit">
      <thead><tr><th>When</th><th>Who</th><th>From</th><th>What</th><th>Target</th><th>Old</th><th>New</th></tr></thead>
      <tbody>
        {lines.map((l) => (
          <tr><td>{l.when}</td><td>{l.who}</td><td>{l.from}</td><td>{l.what}</td><td>{l.target}</td>
            <td>{show(l.old)}</td><td>{show(l.new)}</td></tr>
        ))}
      </tbody>
    </table>
  );
}

function Users() {
  const [users, setUsers] = useState<{ name: string; role: Role; created: string }[]>([]);
  const [name, setName] = useState("");
  const [role, setRole] = useState<Role>("viewer");
  const [password, setPassword] = useState("");
  const [error, setError] = useState("");
  const reload = () => api<typeof users>("GET", "/users").then(setUsers, (e) => setError(e.message));
  useEffect(() => void reload(), []);
  const run = async (work: () => Promise<unknown>) => {
    setError("");
    try {
      await work();
      await reload();
    } catch (e) {
      setError((e as Error).message);
    }
  };
  return (
    <div class="panel">
      <strong>Users</strong>
      <table id="users">
        <thead><tr><th>User</th><th>Role</th><th>Created</th><th></th></tr></thead>
        <tbody>
          {users.map((u) => (
            <tr data-user={u.name}><td>{u.name}</td><td>{u.role}</td><td>{u.created}</td>
              <td><button onClick={() => run(() => api("DELETE", `/users/${encodeURIComponent(u.name)}`))}>Remove</button></td></tr>
          ))}
        </tbody>
      </table>
      <div class="toolbar">
        <input id="new-user" placeholder="Name" value={name} onInput={(e) => setName(e.currentTarget.value)} />
        <select id="new-role" value={role} onChange={(e) => setRole(e.currentTarget.value as Role)}>
          <option value="viewer">viewer</option><option value="operator">operator</option><option value="admin">admin</option>
        </select>
        <input id="new-password" type="password" placeholder="Password (10 or more characters)" value={password}
          onInput={(e) => setPassword(e.currentTarget.value)} />
        <button id="new-add" onClick={() => run(() => api("POST", "/users", { name, role, password }))}>Add User</button>
      </div>
      <ErrorLine error={error} />
    </div>
  );
}

interface Token {
  id: string;
  label: string;
  role: Role;
  createdBy: string;
  created: string;
  lastUsed: string | null;
  lastUsedFrom: string | null;
}

// API tokens for scripts: the secret is shown once, when it is made; afterwards only that one
// is set, with its name, role and last use.
function Tokens() {
  const [tokens, setTokens] = useState<Token[]>([]);
  const [label, setLabel] = useState("");
  const [role, setRole] = useState<Role>("viewer");
  const [created, setCreated] = useState<{ label: string; token: string } | null>(null);
  const [error, setError] = useState("");
  const reload = () => api<Token[]>("GET", "/tokens").then(setTokens, (e) => setError(e.message));
  useEffect(() => void reload(), []);
  const create = async () => {
    setError("");
    setCreated(null);
    try {
      const answer = await api<Token & { token: string }>("POST", "/tokens", { label, role });
      setCreated({ label: answer.label, token: answer.token });
      setLabel("");
      await reload();
    } catch (e) {
      setError((e as Error).message);
    }
  };
  const revoke = async (token: Token) => {
    if (!confirm(`Revoke the token ${token.label}? Scripts that use it are refused at once.`)) return;
    setError("");
    setCreated(null);
    try {
      await api("DELETE", `/tokens/${encodeURIComponent(token.id)}`);
      await reload();
    } catch (e) {
      setError((e as Error).message);
    }
  };
  return (
    <div class="panel" id="tokens-panel">
      <strong>API Tokens</strong>
      <table id="tokens">
        <thead><tr><th>Name</th><th>Role</th><th>Token</th><th>Created</th><th>Created by</th><th>Last used</th><th></th></tr></thead>
        <tbody>
          {tokens.map((t) => (
            <tr data-token={t.id}><td>{t.label}</td><td>{t.role}</td><td class="secret">(set)</td><td>{t.created}</td>
              <td>{t.createdBy}</td>
              <td class="last-used">{t.lastUsed ? `${t.lastUsed} from ${t.lastUsedFrom}` : "not since the start"}</td>
              <td><button class="revoke" onClick={() => revoke(t)}>Revoke</button></td></tr>
          ))}
        </tbody>
      </table>
      {created && (
        <p class="hint" id="token-created">
          The token {created.label}, shown only this once (copy it now): <code id="token-text">{created.token}</code>
          {" "}<button id="token-hide" onClick={() => setCreated(null)}>Hide</button>
        </p>
      )}
      <div class="toolbar">
        <input id="token-label" placeholder="Name (what the script is)" value={label}
          onInput={(e) => setLabel(e.currentTarget.value)} />
        <select id="token-role" value={role} onChange={(e) => setRole(e.currentTarget.value as Role)}>
          <option value="viewer">viewer</option><option value="operator">operator</option><option value="admin">admin</option>
        </select>
        <button id="token-add" disabled={!label.trim()} onClick={create}>Create Token</button>
      </div>
      <ErrorLine error={error} />
    </div>
  );
}

function App() {
  const [session, setSession] = useState<Session | null>(null);
  const [page, setPage] = useState<Page>("connections");
  const [live, setLive] = useState(false);
  const login = (s: Session) => {
    setCsrfToken(s.csrfToken);
    setSession(s);
  };
  useEffect(() => {
    if (session) openPush(setLive);
  }, [session !== null]);
  if (!session) return <Login onLogin={login} />;
  const logout = async () => {
    try {
      await api("DELETE", "/session");
    } finally {
      location.reload();
    }
  };
  const pages: [Page, string][] = [
    ["connections", "Connections"], ["log", "Log"], ["rules", "Converter"], ["backups", "Backups"],
    ["settings", "Settings"], ["audit", "Audit Trail"],
  ];
  if (session.role === "admin") pages.push(["users", "Users and Tokens"]);
  return (
    <div>
      <header>
        <h1>Quintor</h1>
        <nav>
          {pages.map(([key, caption]) => (
            <button id={`page-${key}`} class={page === key ? "active" : ""} onClick={() => setPage(key)}>{caption}</button>
          ))}
        </nav>
        <span id="live">{live ? "live" : "offline"}</span>
        <span id="whoami">{session.user} ({session.role})</span>
        <button id="logout" onClick={logout}>Log out</button>
      </header>
      <main>
        {page === "connections" && <Connections session={session} />}
        {page === "log" && <Log />}
        {page === "rules" && <Rules role={session.role} />}
        {page === "backups" && <Backups role={session.role} />}
        {page === "settings" && <Settings role={session.role} />}
        {page === "audit" && <Audit />}
        {page === "users" && <div id="users-page"><Users /><Tokens /></div>}
      </main>
    </div>
  );
}

render(<App />, document.getElementById("app")!);

// The only module that talks to the host (the desktop window).
//
// Host transport, as the window provides it:
//   - Before any page script runs, the host defines
//       window.morvanexHost = { post(text: string): void }
//     post takes the JSON text of one call {"id": number, "method": string,
//     "args": [...]}. The methods are App's bound methods ("Login",
//     "IsLogin", ...) and the window's own calls under "runtime."
//     ("runtime.Hide", "runtime.Minimise", "runtime.Drag", "runtime.Quit",
//     "runtime.OpenURL", "runtime.LogPrint", "runtime.LogDebug",
//     "runtime.Emit" with the event's name and value).
//   - The host hands everything back by calling window.morvanexReceive(msg),
//     msg being a JSON text or the object itself: {"id", "result"} or
//     {"id", "error"} answers the call of that id; {"name", "value"} is an
//     event ("vpnStatus", "InitAssets", and the page's own events that it
//     sent through "runtime.Emit", which come back to every listener).
//
// Without a host, a page whose window.morvanexFake holds a script (tests)
// runs against the in-page fake below, which answers from the script,
// records every call and lets the test emit events.

export type Json = null | boolean | number | string | Json[] | { [key: string]: Json };
export type Listener = (value: Json) => void;

export interface Transport {
  post(text: string): void;
}

export interface FakeScript {
  // Method name to answer: a value, or {sequence: [...]} for successive calls
  // (the last one repeats), or {error: text} for a rejected call.
  answers?: Record<string, unknown>;
  // Methods whose calls stay unanswered until release(method).
  held?: string[];
}

interface Call {
  method: string;
  args: Json[];
}

interface FakeGlobal extends FakeScript {
  calls?: Call[];
  emit?: (name: string, value: Json) => void;
  release?: (method: string) => void;
}

declare global {
  interface Window {
    morvanexHost?: Transport;
    morvanexReceive?: (msg: string | object) => void;
    morvanexFake?: FakeGlobal;
  }
}

// What App answers with an empty store, so a fake without a script behaves
// like a first start.
const fakeDefaults: Record<string, Json> = {
  CheckVersion: true,
  IsLogin: false,
  Login: {
    LoginStatus: 5,
    LoginMsg: '网络错误',
    UserStatus: 0,
    UserMsg: '',
    ExpiredDate: '',
    NotificationMsg: '',
  },
  GetVersion: '1.4.2',
  GetAssets: '',
  GetExpiredDate: '',
  GetCurrentRegion: 'US',
  GetUserStatus: 5,
};

// The in-page fake host: answers from the script asynchronously, as a real
// host does, and delivers "runtime.Emit" back to the page.
export class FakeHost implements Transport {
  readonly calls: Call[] = [];
  private readonly used = new Map<string, number>();
  private readonly waiting = new Map<string, Array<() => void>>();
  private readonly held: Set<string>;

  constructor(
    private readonly script: FakeScript,
    private readonly deliver: (msg: object) => void,
  ) {
    this.held = new Set(script.held ?? []);
  }

  post(text: string): void {
    const { id, method, args } = JSON.parse(text) as { id: number; method: string; args: Json[] };
    this.calls.push({ method, args });
    const answer = () => this.deliver(this.answer(id, method, args));
    if (this.held.has(method)) {
      const list = this.waiting.get(method) ?? [];
      list.push(answer);
      this.waiting.set(method, list);
    } else {
      setTimeout(answer, 0);
    }
  }

  emit(name: string, value: Json): void {
    this.deliver({ name, value });
  }

  release(method: string): void {
    this.held.delete(method);
    const list = this.waiting.get(method) ?? [];
    this.waiting.delete(method);
    for (const answer of list) setTimeout(answer, 0);
  }

  private answer(id: number, method: string, args: Json[]): object {
    if (method === 'runtime.Emit') setTimeout(() => this.emit(args[0] as string, args[1] ?? null), 0);
    const scripted = this.script.answers?.[method];
    if (scripted === undefined) return { id, result: fakeDefaults[method] ?? null };
    if (isObject(scripted) && 'error' in scripted) return { id, error: String(scripted.error) };
    if (isObject(scripted) && Array.isArray(scripted.sequence)) {
      const n = this.used.get(method) ?? 0;
      this.used.set(method, n + 1);
      const seq = scripted.sequence as Json[];
      return { id, result: seq[Math.min(n, seq.length - 1)] };
    }
    return { id, result: scripted as Json };
  }
}

function isObject(v: unknown): v is Record<string, unknown> {
  return typeof v === 'object' && v !== null && !Array.isArray(v);
}

export class Bridge {
  private nextId = 1;
  private readonly pending = new Map<number, { resolve: (v: Json) => void; reject: (e: Error) => void }>();
  private readonly listeners = new Map<string, Set<Listener>>();

  constructor(private transport: Transport | null = null) {}

  setTransport(transport: Transport): void {
    this.transport = transport;
  }

  // One message from the host: an answer or an event.
  receive(msg: string | object): void {
    const m = (typeof msg === 'string' ? JSON.parse(msg) : msg) as Record<string, Json>;
    if (typeof m.name === 'string') {
      for (const fn of [...(this.listeners.get(m.name) ?? [])]) fn(m.value ?? null);
      return;
    }
    const waiter = this.pending.get(m.id as number);
    if (!waiter) return;
    this.pending.delete(m.id as number);
    if ('error' in m) waiter.reject(new Error(String(m.error)));
    else waiter.resolve(m.result ?? null);
  }

  invoke<T = Json>(method: string, ...args: Json[]): Promise<T> {
    const transport = this.transport;
    if (!transport) return Promise.reject(new Error(`no host for ${method}`));
    const id = this.nextId++;
    return new Promise<T>((resolve, reject) => {
      this.pending.set(id, { resolve: resolve as (v: Json) => void, reject });
      transport.post(JSON.stringify({ id, method, args }));
    });
  }

  on(name: string, fn: Listener): () => void {
    let set = this.listeners.get(name);
    if (!set) this.listeners.set(name, (set = new Set()));
    set.add(fn);
    return () => this.off(name, fn);
  }

  off(name: string, fn: Listener): void {
    this.listeners.get(name)?.delete(fn);
  }

  // Through the host, which hands the event to every listener, ours too.
  emit(name: string, value: Json): Promise<void> {
    return this.runtime('Emit', name, value);
  }

  hide(): Promise<void> {
    return this.runtime('Hide');
  }
  minimise(): Promise<void> {
    return this.runtime('Minimise');
  }
  drag(): Promise<void> {
    return this.runtime('Drag');
  }
  quit(): Promise<void> {
    return this.runtime('Quit');
  }
  openURL(url: string): Promise<void> {
    return this.runtime('OpenURL', url);
  }
  logPrint(text: string): Promise<void> {
    return this.runtime('LogPrint', text);
  }
  logDebug(text: string): Promise<void> {
    return this.runtime('LogDebug', text);
  }

  private async runtime(call: string, ...args: Json[]): Promise<void> {
    await this.invoke(`runtime.${call}`, ...args);
  }
}

// The page's bridge: over the host when there is one, else over the fake
// when a test put a script in place.
function connect(): Bridge {
  const bridge = new Bridge();
  if (typeof window === 'undefined') return bridge;
  window.morvanexReceive = (msg) => bridge.receive(msg);
  if (window.morvanexHost) {
    bridge.setTransport(window.morvanexHost);
  } else if (window.morvanexFake) {
    const g = window.morvanexFake;
    const fake = new FakeHost(g, (msg) => bridge.receive(msg));
    g.calls = fake.calls;
    g.emit = (name, value) => fake.emit(name, value);
    g.release = (method) => fake.release(method);
    bridge.setTransport(fake);
  } else {
    console.error('no host transport: the page runs without the application');
  }
  return bridge;
}

export const bridge = connect();

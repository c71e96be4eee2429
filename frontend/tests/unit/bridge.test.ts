import { describe, expect, it } from 'vitest';
import { Bridge, FakeHost, type Json } from '../../src/bridge';

// A host that keeps what the page posts and answers when the test says.
function recordingHost() {
  const posted: Array<{ id: number; method: string; args: Json[] }> = [];
  return { posted, post: (text: string) => void posted.push(JSON.parse(text)) };
}

describe('Bridge over a host', () => {
  it('sends calls in the host shape and matches answers by id', async () => {
    const host = recordingHost();
    const bridge = new Bridge(host);
    const a = bridge.invoke('Login', false, 'a@b.c', 'pw');
    const b = bridge.invoke('GetVersion');
    expect(host.posted).toEqual([
      { id: 1, method: 'Login', args: [false, 'a@b.c', 'pw'] },
      { id: 2, method: 'GetVersion', args: [] },
    ]);
    bridge.receive(JSON.stringify({ id: 2, result: '1.4.2' }));
    bridge.receive({ id: 1, result: { LoginStatus: 0 } });
    await expect(b).resolves.toBe('1.4.2');
    await expect(a).resolves.toEqual({ LoginStatus: 0 });
  });

  it('rejects a call the host refused', async () => {
    const host = recordingHost();
    const bridge = new Bridge(host);
    const p = bridge.invoke('Nope');
    bridge.receive({ id: 1, error: 'unknown method: Nope' });
    await expect(p).rejects.toThrow('unknown method: Nope');
  });

  it('sends the window calls under runtime.', () => {
    const host = recordingHost();
    const bridge = new Bridge(host);
    void bridge.hide();
    void bridge.minimise();
    void bridge.drag();
    void bridge.quit();
    void bridge.openURL('https://x.example/#/home');
    void bridge.logPrint('p');
    void bridge.logDebug('d');
    void bridge.emit('DidLoginSuccess', true);
    expect(host.posted.map((c) => [c.method, c.args])).toEqual([
      ['runtime.Hide', []],
      ['runtime.Minimise', []],
      ['runtime.Drag', []],
      ['runtime.Quit', []],
      ['runtime.OpenURL', ['https://x.example/#/home']],
      ['runtime.LogPrint', ['p']],
      ['runtime.LogDebug', ['d']],
      ['runtime.Emit', ['DidLoginSuccess', true]],
    ]);
  });

  it('hands events to the listeners until they are released', () => {
    const bridge = new Bridge(recordingHost());
    const seen: Json[] = [];
    const off = bridge.on('vpnStatus', (v) => seen.push(v));
    bridge.receive('{"name":"vpnStatus","value":true}');
    bridge.receive({ name: 'InitAssets', value: '{}' });
    off();
    bridge.receive({ name: 'vpnStatus', value: false });
    expect(seen).toEqual([true]);
  });
});

describe('FakeHost', () => {
  function connected(script: ConstructorParameters<typeof FakeHost>[0]) {
    const bridge = new Bridge();
    const fake = new FakeHost(script, (m) => bridge.receive(m));
    bridge.setTransport(fake);
    return { bridge, fake };
  }

  it('answers like an empty store without a script and records calls', async () => {
    const { bridge, fake } = connected({});
    await expect(bridge.invoke('IsLogin')).resolves.toBe(false);
    await expect(bridge.invoke('GetCurrentRegion')).resolves.toBe('US');
    await expect(bridge.invoke('Logout')).resolves.toBeNull();
    expect(fake.calls.map((c) => c.method)).toEqual(['IsLogin', 'GetCurrentRegion', 'Logout']);
  });

  it('answers sequences, errors and held calls from the script', async () => {
    const { bridge, fake } = connected({
      answers: { GetUserStatus: { sequence: [2, 1] }, GetAssets: { error: 'broken' } },
      held: ['Login'],
    });
    expect(await bridge.invoke('GetUserStatus')).toBe(2);
    expect(await bridge.invoke('GetUserStatus')).toBe(1);
    expect(await bridge.invoke('GetUserStatus')).toBe(1);
    await expect(bridge.invoke('GetAssets')).rejects.toThrow('broken');
    let done = false;
    const login = bridge.invoke('Login', true, '', '').then(() => (done = true));
    await new Promise((r) => setTimeout(r, 10));
    expect(done).toBe(false);
    fake.release('Login');
    await login;
    expect(done).toBe(true);
  });

  it('brings the page its own events back', async () => {
    const { bridge } = connected({});
    const seen: Json[] = [];
    bridge.on('DidLoginSuccess', (v) => seen.push(v));
    await bridge.emit('DidLoginSuccess', true);
    await new Promise((r) => setTimeout(r, 0));
    expect(seen).toEqual([true]);
  });
});

// The test host and the peers the C++ test started for a scenario, as its
// environment names them: DEVHOST_URL (the page with its token),
// DEVHOST_HOME (the application's home folder), NGINX_PORT, STATS_FILE (our
// test servers' session counts, kept current by the C++ test) and
// SERVICE_CONTROL (the stand-in service's control URL).
import { expect, type APIRequestContext } from '@playwright/test';
import { execFileSync } from 'node:child_process';
import { readFileSync } from 'node:fs';
import net from 'node:net';

function env(name: string): string {
  const v = process.env[name];
  if (!v) throw new Error(`${name} is not set: the scenario runs under its C++ test`);
  return v;
}

export const pageURL = env('DEVHOST_URL');
const base = new URL(pageURL);
const token = base.searchParams.get('token') ?? '';
export const origin = base.origin;
export const home = env('DEVHOST_HOME');
export const nginxPort = Number(process.env.NGINX_PORT ?? 0);

export function endpoint(path: string): string {
  return `${origin}${path}?token=${token}`;
}

export async function tray(request: APIRequestContext, click?: string): Promise<{ text: string; checked: boolean }[]> {
  const r = click ? await request.post(endpoint(`/test/tray/${click}`)) : await request.get(endpoint('/test/tray'));
  expect(r.ok()).toBe(true);
  return r.json();
}

export async function getJSON(request: APIRequestContext, path: string): Promise<Record<string, unknown>> {
  const r = await request.get(endpoint(path));
  expect(r.ok()).toBe(true);
  return r.json();
}

// The stand-in service's scenario, replaced.
export function setScenario(scenario: object): void {
  const control = env('SERVICE_CONTROL');
  execFileSync('curl', ['-sf', '--max-time', '10', '-X', 'POST', '--data-binary', JSON.stringify(scenario),
    `${control}/scenario`]);
}

// Session counts of our test servers by region code.
export function sessions(): Record<string, number> {
  return JSON.parse(readFileSync(env('STATS_FILE'), 'utf8'));
}

export function proxySettings(): { ProxyServer?: string; ProxyEnable?: number } {
  try {
    return JSON.parse(readFileSync(`${home}/.Morvanex/system-proxy.json`, 'utf8'));
  } catch {
    return {};
  }
}

// curl's status code for url through the HTTP proxy at proxy ("000": no answer).
export function curlStatus(proxy: string, url: string): string {
  try {
    return execFileSync('curl', ['-s', '--noproxy', '', '--max-time', '20', '-o', '/dev/null', '-w', '%{http_code}',
      '-x', proxy, url], { env: { PATH: process.env.PATH ?? '/usr/bin:/bin' } }).toString();
  } catch (e) {
    return String((e as { stdout?: Buffer }).stdout ?? '000');
  }
}

export function accepts(port: number): Promise<boolean> {
  return new Promise((resolve) => {
    const s = net.connect({ host: '127.0.0.1', port }, () => {
      s.destroy();
      resolve(true);
    });
    s.on('error', () => resolve(false));
    s.setTimeout(2000, () => {
      s.destroy();
      resolve(false);
    });
  });
}

// Whether the host still answers.
export async function hostAlive(): Promise<boolean> {
  try {
    await fetch(endpoint('/test/state'), { signal: AbortSignal.timeout(2000) });
    return true;
  } catch {
    return false;
  }
}

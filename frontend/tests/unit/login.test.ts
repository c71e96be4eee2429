import { describe, expect, it } from 'vitest';
import { hasEmailAddress, loginDebugLines, loginOutcome, noticeOf, type LoginInfo } from '../../src/login';

describe('hasEmailAddress', () => {
  it.each([
    ['plain', 'user@example.com', true],
    ['inside other text', '  my mail: user@mail.example.org, thanks', true],
    ['no at sign', 'user.example.com', false],
    ['empty', '', false],
    ['no dot after the at sign', 'user@localhost', false],
    ['inner hyphen in a label', 'a@my-host.example-site.com', true],
    ['several inner hyphens', 'a@x--y.com', true],
    ['label ending in a hyphen', 'a@host-.com', false],
    ['label starting with a hyphen', 'a@-host.com', false],
    ['underscores in labels', 'a@my_host.c_om', true],
    ['special characters of the local part', "!#$%&'*+/=?^`{|}~-_@example.com", true],
    ['dotted local part', 'first.last@example.com', true],
    ['leading dot: the run after it still matches', '.user@example.com', true],
    ['only dots before the at sign', '..@example.com', false],
    ['empty domain label', 'user@.com', false],
    ['missing last label', 'user@example.', false],
    ['non-ASCII is no word character', '用户@例子.公司', false],
    ['space instead of the at sign', 'user example.com', false],
  ])('%s: %s', (_name, text, want) => {
    expect(hasEmailAddress(text)).toBe(want);
  });
});

function info(LoginStatus: number, LoginMsg = '', NotificationMsg = ''): LoginInfo {
  return { LoginStatus, LoginMsg, UserStatus: 0, UserMsg: '', ExpiredDate: '', NotificationMsg };
}

describe('loginOutcome', () => {
  it.each([
    ['success', info(0), { kind: 'home' }],
    ['device limit keeps the service text', info(2, '设备已满'), { kind: 'device-limit', message: '设备已满' }],
    ['removed by another device', info(3, 'x'), { kind: 'removed' }],
    ['network error', info(5, '网络错误'), { kind: 'toast', text: '● 网络错误' }],
    ['refusal with a text', info(1, '密码错误'), { kind: 'toast', text: '● 密码错误' }],
    ['refusal without a text', info(1), { kind: 'toast', text: '● 登录失败' }],
    ['unknown status without a text', info(100), { kind: 'toast', text: '● 登录失败' }],
  ])('%s', (_name, result, want) => {
    expect(loginOutcome(result)).toEqual(want);
  });
});

describe('noticeOf', () => {
  it.each([
    ['a notice after success', info(0, '', '维护通知'), '维护通知'],
    ['blank notice', info(0, '', '  \n'), null],
    ['empty notice', info(0), null],
    ['no notice on a refusal', info(2, 'm', '维护通知'), null],
  ])('%s', (_name, result, want) => {
    expect(noticeOf(result)).toBe(want);
  });
});

describe('loginDebugLines', () => {
  const full: LoginInfo = {
    LoginStatus: 0,
    LoginMsg: 'lm',
    UserStatus: 1,
    UserMsg: 'um',
    ExpiredDate: '2027/01/01',
    NotificationMsg: 'n',
  };
  it('names the six fields on the automatic path', () => {
    expect(loginDebugLines(full, true)).toEqual([
      'loginStatus: 0',
      'userStatus: 1',
      'loginMsg: lm',
      'userMsg: um',
      'expDate: 2027/01/01',
      'notification: n',
    ]);
  });
  it('leaves the notice out on the form path', () => {
    expect(loginDebugLines(full, false)).toHaveLength(5);
  });
});

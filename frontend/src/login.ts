// The login screen's rules that need no page: the address check and what a
// login result leads to.

// A local part of word characters and ! # $ % & ' * + / = ? ^ ` { | } ~ -
// in runs joined by dots, the at sign, then labels each followed by a dot
// and a last label; labels are word characters with hyphens only inside.
// Not anchored: an address anywhere in the text is enough.
const label = '[A-Za-z0-9_](?:[A-Za-z0-9_-]*[A-Za-z0-9_])?';
const localRun = "[A-Za-z0-9_!#$%&'*+/=?^`{|}~-]+";
const emailPattern = new RegExp(`${localRun}(?:\\.${localRun})*@(?:${label}\\.)+${label}`);

export function hasEmailAddress(text: string): boolean {
  return emailPattern.test(text);
}

export interface LoginInfo {
  LoginStatus: number;
  LoginMsg: string;
  UserStatus: number;
  UserMsg: string;
  ExpiredDate: string;
  NotificationMsg: string;
}

export type LoginOutcome =
  | { kind: 'home' }
  | { kind: 'device-limit'; message: string } // offers the device page
  | { kind: 'removed' } // offers quitting
  | { kind: 'toast'; text: string };

export function loginOutcome(info: LoginInfo): LoginOutcome {
  switch (info.LoginStatus) {
    case 0:
      return { kind: 'home' };
    case 2:
      return { kind: 'device-limit', message: info.LoginMsg };
    case 3:
      return { kind: 'removed' };
    default:
      return { kind: 'toast', text: `● ${info.LoginMsg || '登录失败'}` };
  }
}

// The notice shown after an automatic login, or null when there is none.
export function noticeOf(info: LoginInfo): string | null {
  return info.LoginStatus === 0 && info.NotificationMsg.trim() !== '' ? info.NotificationMsg : null;
}

export function loginDebugLines(info: LoginInfo, withNotice: boolean): string[] {
  const lines = [
    `loginStatus: ${info.LoginStatus}`,
    `userStatus: ${info.UserStatus}`,
    `loginMsg: ${info.LoginMsg}`,
    `userMsg: ${info.UserMsg}`,
    `expDate: ${info.ExpiredDate}`,
  ];
  if (withNotice) lines.push(`notification: ${info.NotificationMsg}`);
  return lines;
}

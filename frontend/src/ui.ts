// Dialogs, the toast and the loading overlay, shown above every screen: a
// dialog opened on one screen stays while the next one comes in.
import { reactive } from 'vue';

export interface DialogSpec {
  title: string;
  message: string;
  confirm: string;
  cancel?: string; // no cancel: a single button
}

export interface OpenDialog extends DialogSpec {
  id: number;
  done: (confirmed: boolean) => void;
}

export const ui = reactive({
  dialogs: [] as OpenDialog[],
  toast: null as { id: number; text: string } | null,
  overlay: null as string | null,
});

let nextId = 1;
let toastTimer: ReturnType<typeof setTimeout> | undefined;

// Resolves to true on confirm, false on cancel.
export function showDialog(spec: DialogSpec): Promise<boolean> {
  return new Promise((resolve) => {
    const id = nextId++;
    ui.dialogs.push({
      ...spec,
      id,
      done: (confirmed) => {
        ui.dialogs = ui.dialogs.filter((d) => d.id !== id);
        resolve(confirmed);
      },
    });
  });
}

export function showToast(text: string): void {
  clearTimeout(toastTimer);
  ui.toast = { id: nextId++, text };
  toastTimer = setTimeout(() => (ui.toast = null), 3000);
}

export function showOverlay(text: string): void {
  ui.overlay = text;
}

export function hideOverlay(): void {
  ui.overlay = null;
}

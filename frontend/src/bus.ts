// The page's own small event bus: "show-back-button", "back-button-clicked",
// "exit-button-clicked".
type Handler = (value?: unknown) => void;
const handlers = new Map<string, Set<Handler>>();

export const bus = {
  on(name: string, fn: Handler): () => void {
    let set = handlers.get(name);
    if (!set) handlers.set(name, (set = new Set()));
    set.add(fn);
    return () => set!.delete(fn);
  },
  emit(name: string, value?: unknown): void {
    for (const fn of [...(handlers.get(name) ?? [])]) fn(value);
  },
};

// Records of the terminal operations as the page receives them.

export interface CardBinding {
  cardId: string;
  cardRef: string;
  cloudProjectId: string;
  brief?: string;
}

export interface MirrorClient {
  id: string;
  label: string;
}

export interface TermSession {
  id: string;
  path: string;
  title: string;
  cols: number;
  rows: number;
  createdAt: number;
  exited: boolean;
  busy: boolean;
  window: string;
  color: string;
  group: string;
  customTitle: string;
  card?: CardBinding;
  mirror?: MirrorClient[];
}

export interface RestoreEntry {
  dir: string;
  data: string;
  cols: number;
  rows: number;
  resume: string;
  color: string;
  group: string;
  title: string;
  card?: CardBinding;
  cardToken?: string;
}

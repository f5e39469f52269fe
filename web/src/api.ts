// The gateway's JSON API: every change carries the session's CSRF token; the cookie itself is
// HttpOnly and sent by the browser.

export type Role = "viewer" | "operator" | "admin";
export const roleRank: Record<Role, number> = { viewer: 0, operator: 1, admin: 2 };

export interface Session {
  user: string;
  role: Role;
  csrfToken: string;
}

export interface Connection {
  id: string;
  type: string;
  description: string;
  location: string;
  group: string;
  enabled: boolean;
  state: "Stopped" | "Running" | "Error";
  subState: "Connected" | "NotConnected";
  error: string;
}

export interface Field {
  key: string;
  kind: "Integer" | "String" | "Boolean" | "Enum" | "StringList" | "Object" | "Custom";
  default?: unknown;
  secret?: boolean;
  min?: number;
  max?: number;
  values?: string[];
  captions?: string[];
  fields?: Field[];
}

export interface ConnectionType {
  id: string;
  category: string;
  description: string;
  fields: Field[];
}

export interface Parameter {
  parameter: string;
  caption: string;
  type: string;
  known: boolean;
  value: unknown;
  text: string;
  writable: boolean;
}

export class ApiError extends Error {
  constructor(
    public status: number,
    message: string,
    public body: Record<string, unknown>,
  ) {
    super(message);
  }
}

let csrfToken = "";
export function setCsrfToken(token: string) {
  csrfToken = token;
}

export async function api<T>(method: string, path: string, body?: unknown): Promise<T> {
  const headers: Record<string, string> = {};
  if (method !== "GET") headers["X-CSRF-Token"] = csrfToken;
  if (body !== undefined) headers["Content-Type"] = "application/json";
  const response = await fetch("/api/v1" + path, {
    method,
    headers,
    body: body === undefined ? undefined : JSON.stringify(body),
    credentials: "same-origin",
  });
  const text = await response.text();
  const parsed = text ? JSON.parse(text) : {};
  if (!response.ok) throw new ApiError(response.status, parsed.error || response.statusText, parsed);
  return parsed as T;
}

// The desktop's state icons: 0 disabled, 1 not connected, 2 connected, 3 error.
export function stateIndex(c: Connection): number {
  if (c.state === "Error") return 3;
  if (c.state !== "Running") return 0;
  return c.subState === "Connected" ? 2 : 1;
}

export function stateText(c: Connection): string {
  return ["disabled", "not connected", "connected", "error"][stateIndex(c)];
}

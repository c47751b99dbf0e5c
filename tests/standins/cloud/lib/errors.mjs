// API failures: every one becomes {"error":{"code","message","details"}} on the wire.
export class ApiError extends Error {
  constructor(status, code, message, details = null) {
    super(message);
    this.status = status;
    this.code = code;
    this.details = details;
  }
}

export const errorBody = (code, message, details = null) => ({ error: { code, message, details } });

export const badRequest = (message, details = null, code = 'BAD_REQUEST') => new ApiError(400, code, message, details);
export const notFound = (message = 'Not found.', code = 'NOT_FOUND', details = null) => new ApiError(404, code, message, details);
export const conflict = (code, message, details = null) => new ApiError(409, code, message, details);
export const roleRequired = (message = 'Your role on this project does not allow that.') =>
  new ApiError(403, 'ROLE_REQUIRED', message);
export const invalidSession = () =>
  new ApiError(401, 'INVALID_SESSION', 'Your session is not valid. Sign in again.');

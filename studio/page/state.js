// The recording in progress and the finished one parked with failed parts;
// the pad, the corrections and the settings read them.
export const capture = {
  recording: null,
  failed: null,
};

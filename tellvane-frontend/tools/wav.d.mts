export declare const SAMPLE_RATE: number;
export declare const CHANNELS: number;
export declare const PEAK: number;
export declare const CUES: Record<string, { frames: number; notes: [number, number][]; audibleUntil: number }>;
export declare function encodeWav(samples: Int16Array, channels?: number, sampleRate?: number): Buffer;
export declare function synthCue(name: string): Int16Array;
export declare function cueFile(name: string): Buffer;

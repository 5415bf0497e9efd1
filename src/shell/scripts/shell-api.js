// The shell's script API (placeholder until the bridge is written).

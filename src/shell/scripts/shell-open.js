// The link-opening plug-in's script API (placeholder until the bridge is written).

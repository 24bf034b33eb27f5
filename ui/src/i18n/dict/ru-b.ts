// Filled family by family; see ../ru.ts and ../en.ts.
export const texts: Record<string, string> = {};

// The native side's names as the front end's tests compare against them: the
// commands that hold the account or the takeover, as the application's build
// lists them from its command table, and the native command each action of the
// page's adapter calls, read from the adapter's own source.
import { existsSync, readFileSync } from "node:fs";
import { fileURLToPath } from "node:url";
import ts from "typescript";

const checkout = new URL("../../../../", import.meta.url);
const LIST = fileURLToPath(new URL("build/guarded-commands.txt", checkout));
const ADAPTER = fileURLToPath(new URL("../broker.ts", import.meta.url));

// The command's name and the lock it holds ("account" or "takeover"), by name.
export function nativeGuardedCommands() {
  if (!existsSync(LIST)) {
    throw new Error(
      `${LIST} is missing: the application's build writes it from the command table ` +
        "(scripts/build build corvanthel_guarded_commands)",
    );
  }
  const commands = new Map();
  for (const line of readFileSync(LIST, "utf8").split("\n")) {
    if (line === "") {
      continue;
    }
    const match = /^([a-z0-9_]+) (account|takeover)$/.exec(line);
    if (!match || commands.has(match[1])) {
      throw new Error(`${LIST} has a line that is not one command and its lock: ${JSON.stringify(line)}`);
    }
    commands.set(match[1], match[2]);
  }
  if (commands.size === 0) {
    throw new Error(`${LIST} names no command`);
  }
  return commands;
}

const CALLERS = new Set(["invokeCommand", "forward", "direct"]);

// The native commands an action's code names as the first argument of a call
// through the bridge.
function commandsCalledIn(node) {
  const found = [];
  const visit = (child) => {
    if (
      ts.isCallExpression(child) &&
      ts.isIdentifier(child.expression) &&
      CALLERS.has(child.expression.text) &&
      child.arguments.length > 0 &&
      ts.isStringLiteral(child.arguments[0])
    ) {
      found.push(child.arguments[0].text);
    }
    ts.forEachChild(child, visit);
  };
  visit(node);
  return found;
}

// For each action of the exported adapter `broker`, the native commands it calls.
export function adapterCommands() {
  const source = ts.createSourceFile(ADAPTER, readFileSync(ADAPTER, "utf8"), ts.ScriptTarget.Latest, true);
  const objects = new Map();
  for (const statement of source.statements) {
    if (!ts.isVariableStatement(statement)) {
      continue;
    }
    for (const declaration of statement.declarationList.declarations) {
      let value = declaration.initializer;
      // Object.freeze({ ... })
      if (value && ts.isCallExpression(value) && value.arguments.length === 1) {
        value = value.arguments[0];
      }
      if (ts.isIdentifier(declaration.name) && value && ts.isObjectLiteralExpression(value)) {
        objects.set(declaration.name.text, value);
      }
    }
  }
  const actions = new Map();
  const collect = (name) => {
    const object = objects.get(name);
    if (!object) {
      throw new Error(`${ADAPTER}: no object literal named ${name}`);
    }
    for (const property of object.properties) {
      if (ts.isSpreadAssignment(property) && ts.isIdentifier(property.expression)) {
        collect(property.expression.text);
      } else if (property.name && (ts.isIdentifier(property.name) || ts.isStringLiteral(property.name))) {
        actions.set(property.name.text, commandsCalledIn(property));
      } else {
        throw new Error(`${ADAPTER}: an action of ${name} this reading does not follow: ${property.getText()}`);
      }
    }
  };
  collect("broker");
  return actions;
}

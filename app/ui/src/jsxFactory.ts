// The page's JSX factory. Elements are made by React's createElement under one
// short local name: its positional children and a name the minifier can shorten
// keep the compressed bundle inside its bound, with the same elements as the
// automatic runtime makes.
import { createElement, Fragment } from "react";

export const h = createElement;
export const F = Fragment;

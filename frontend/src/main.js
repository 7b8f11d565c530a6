import '../styles/main.css';
import { startPage } from './shell.js';

startPage();
